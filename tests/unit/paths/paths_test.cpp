/*
 * Checks how folder locations are worked out, from environment variables in one test and from a
 * base folder in the other. Variables reach the resolver through a lookup function built from a
 * map, so each case brings its own environment and the real one plays no part in the lookup. Whole
 * paths are compared, which pins the order of the rules as well as the subfolder names.
 */
#include <gtest/gtest.h>

#include "paths/paths.h"

namespace {

paths::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup outlives the argument. A missing name gives
  // nullopt but an empty value comes back as an empty string, a difference the empty override case
  // relies on.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPaths, ResolvesByTheFirstRuleThatMatches) {
  struct Case { const char* why; std::map<std::string, std::string> env; const char* config; const char* data; };
  const Case cases[] = {
      {"override", {{"TAVRELUNEQUENVALE_HOME", "/srv/qv"}, {"HOME", "/home/u"}}, "/srv/qv/config", "/srv/qv/data"},
      {"empty override is relative to the working folder", {{"TAVRELUNEQUENVALE_HOME", ""}}, "config", "data"},
      {"XDG defaults under HOME", {{"HOME", "/home/u"}},
       "/home/u/.config/Tavrelune/TavreluneQuenvale/config", "/home/u/.local/share/Tavrelune/TavreluneQuenvale/data"},
      {"XDG variables", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/dat"}},
       "/cfg/Tavrelune/TavreluneQuenvale/config", "/dat/Tavrelune/TavreluneQuenvale/data"},
      {"relative XDG variables are ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}},
       "/home/u/.config/Tavrelune/TavreluneQuenvale/config", "/home/u/.local/share/Tavrelune/TavreluneQuenvale/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto p = paths::AppPaths::resolve(env_of(c.env));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->config_dir, c.config);
    EXPECT_EQ(p->data_dir, c.data);
  }
  // The byte 0xff can't occur in UTF-8, so the override is passed over without an error and HOME
  // decides.
  auto not_utf8 = paths::AppPaths::resolve(env_of({{"TAVRELUNEQUENVALE_HOME", "\xff"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(not_utf8->config_dir, "/home/u/.config/Tavrelune/TavreluneQuenvale/config") << "counts as unset";
}

TEST(JellyfinDirs, FourFoldersInOrder) {
  auto d = paths::JellyfinDirs::make("/base/jellyfin");
  EXPECT_EQ(d.data, "/base/jellyfin/data");
  EXPECT_EQ(d.config, "/base/jellyfin/config");
  EXPECT_EQ(d.cache, "/base/jellyfin/cache");
  EXPECT_EQ(d.log, "/base/jellyfin/log");
}

}  // namespace
