// Stand-in for the embedded front-end table: the three built files linked in verbatim.
#include "platform/shell/gtk/assets.h"

#include <openssl/evp.h>

#include <array>

#define TQ_EMBED(symbol, file)                                              \
  asm(".section .rodata\n"                                                  \
      ".balign 16\n"                                                        \
      ".global " #symbol "_start\n" #symbol "_start:\n"                     \
      ".incbin \"" TQ_DIST_DIR "/" file "\"\n"                              \
      ".global " #symbol "_end\n" #symbol "_end:\n"                         \
      ".previous\n");                                                       \
  extern "C" const char symbol##_start[];                                   \
  extern "C" const char symbol##_end[];

TQ_EMBED(tq_dist_index, "index.html")
TQ_EMBED(tq_dist_script, "assets/index-DUG_isIC.js")
TQ_EMBED(tq_dist_style, "assets/index-oaOBiihv.css")

namespace platform::shell::gtk {
namespace {

struct File {
  std::string_view path;
  std::string_view bytes;
  const char* mime_type;
};

const std::array<File, 3>& files() {
  static const std::array<File, 3> table = {{
      {"/index.html", {tq_dist_index_start, std::size_t(tq_dist_index_end - tq_dist_index_start)}, "text/html"},
      {"/assets/index-DUG_isIC.js", {tq_dist_script_start, std::size_t(tq_dist_script_end - tq_dist_script_start)},
       "text/javascript"},
      {"/assets/index-oaOBiihv.css", {tq_dist_style_start, std::size_t(tq_dist_style_end - tq_dist_style_start)},
       "text/css"},
  }};
  return table;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The page may run exactly the one script that was built with it.
const std::string& page_policy() {
  static const std::string policy = std::string(kContentSecurityPolicy) + " " + sha256_source(files()[1].bytes);
  return policy;
}

}  // namespace

std::optional<WindowAsset> window_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const File* hit = &files()[0];
  for (const auto& f : files())
    if (f.path == path) hit = &f;
  WindowAsset asset{std::string(hit->bytes), hit->mime_type, std::nullopt};
  if (hit == &files()[0]) asset.csp = page_policy();
  return asset;
}

}  // namespace platform::shell::gtk
