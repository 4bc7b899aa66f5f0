// Start-up of the program without a display, beside a minimal Beast server, measured in the
// same run: the time from fork/exec to the first 200 answer of GET / on the browser panel,
// and the resident memory after two seconds idle.
//
//   bench_startup [PROGRAM]         (PROGRAM defaults to tavrelunequenvale beside this file)
//
// Both are timed the same way: each prints "Open in a browser: http://127.0.0.1:PORT/..." on
// stdout once it listens, and GET / is asked of that port until it answers 200. The baseline
// is this binary again in --baseline-server mode: one thread, one socket, one page (the
// panel's own index.html from the embedded table). Runs alternate between the two so that
// a change in the machine's load hits both alike.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "proc.h"
#include "web/assets.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono;

namespace {

constexpr int kRuns = 20;
constexpr int kMemoryRuns = 5;  // of those, the ones that also sit idle for the memory figures
constexpr auto kIdle = 2s;

int baseline_server() {
  std::string page = web::assets::EmbeddedFileTable::instance().get("/index.html").value_or(std::string(1024, 'x'));
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::printf("Open in a browser: http://127.0.0.1:%u/\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket = acceptor.accept();
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html");
      res.body() = page;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
  }
}

struct Sample {
  double link_ms = 0;  // until the address was printed
  double startup_ms = 0;
  long rss_kib = -1;
  long pss_kib = -1;
};

struct Subject {
  const char* name;
  std::vector<std::string> argv;
  std::vector<double> link_ms;
  std::vector<double> startup_ms;
  std::vector<double> rss_mib;
  std::vector<double> pss_mib;
};

// One start: a fresh private home and runtime folder, no display, no session bus.
std::optional<Sample> measure(const Subject& subject, bool idle_memory, std::string& failure) {
  const bench::ScratchHome home("tq-bench-startup");
  const auto& root = home.root;
  auto env = home.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/tq-no-bus";
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["TAVRELUNEQUENVALE_DUCKDNS_TOKEN"] = std::nullopt;
  const auto log = root / "stderr.log";
  bench::Child child(subject.argv, env, log);
  auto fail = [&](const std::string& why) -> std::optional<Sample> {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    failure = std::string(subject.name) + ": " + why + "\n" + s.str();
    return std::nullopt;
  };
  auto line = child.line_with("Open in a browser: ", 30s);
  if (!line) return fail("no \"Open in a browser\" line within 30 s");
  const auto port = bench::loopback_port(*line);
  if (port == 0) return fail("no loopback address in: " + *line);
  Sample sample;
  sample.link_ms = duration<double, std::milli>(bench::Clock::now() - child.started()).count();
  for (const auto deadline = bench::Clock::now() + 30s;;) {
    const int status = bench::http_get(port);
    if (status == 200) {
      sample.startup_ms = duration<double, std::milli>(bench::Clock::now() - child.started()).count();
      break;
    }
    if (bench::Clock::now() > deadline)
      return fail("GET / gave no 200 within 30 s (last status " + std::to_string(status) + ")");
    std::this_thread::sleep_for(200us);
  }
  if (idle_memory) {
    std::this_thread::sleep_for(kIdle);
    sample.rss_kib = bench::rss_kib(child.pid());
    sample.pss_kib = bench::pss_kib(child.pid());
  }
  child.stop();
  return sample;
}

std::string figure(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, bench::median(v));
  return buf;
}

const char* verdict(bool pass) { return pass ? "PASS" : "MISS"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "--baseline-server") return baseline_server();

  const std::string program = argc > 1 ? argv[1] : (bench::self_path().parent_path() / "tavrelunequenvale").string();
  if (!bench::fs::exists(program)) {
    std::fprintf(stderr, "no program at %s (pass its path as the first argument)\n", program.c_str());
    return 1;
  }
  bench::watchdog(300s);

  Subject subjects[] = {
      {"program (headless)", {program}, {}, {}, {}, {}},
      {"baseline (Beast, one page)", {bench::self_path().string(), "--baseline-server"}, {}, {}, {}, {}},
  };
  // One start each first, untimed: the files are in the page cache for every timed start.
  for (auto& s : subjects) {
    std::string failure;
    if (!measure(s, false, failure)) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 1;
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    const bool idle = i % (kRuns / kMemoryRuns) == kRuns / kMemoryRuns - 1;
    for (auto& s : subjects) {
      std::string failure;
      auto sample = measure(s, idle, failure);
      if (!sample) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
      }
      s.link_ms.push_back(sample->link_ms);
      s.startup_ms.push_back(sample->startup_ms);
      if (idle) {
        s.rss_mib.push_back(static_cast<double>(sample->rss_kib) / 1024);
        s.pss_mib.push_back(static_cast<double>(sample->pss_kib) / 1024);
      }
    }
  }

  std::printf("start-up: fork/exec to the first 200 of GET / (link: to the printed address), median of %d runs;\n"
              "memory: after %lld s idle, median of %d runs\n",
              kRuns, static_cast<long long>(kIdle.count()), kMemoryRuns);
  std::printf("%-28s %9s %12s %9s %9s %9s %9s\n", "", "link ms", "start-up ms", "min ms", "max ms", "RSS MiB",
              "PSS MiB");
  for (const auto& s : subjects) {
    const auto [lo, hi] = std::minmax_element(s.startup_ms.begin(), s.startup_ms.end());
    std::printf("%-28s %9s %12s %9.1f %9.1f %9s %9s\n", s.name, figure(s.link_ms, "%.1f").c_str(),
                figure(s.startup_ms, "%.1f").c_str(), *lo, *hi,
                figure(s.rss_mib, "%.1f").c_str(), figure(s.pss_mib, "%.1f").c_str());
  }
  const double start_ours = bench::median(subjects[0].startup_ms);
  const double start_base = bench::median(subjects[1].startup_ms);
  const double rss_ours = bench::median(subjects[0].rss_mib);
  const double pss_ours = bench::median(subjects[0].pss_mib);
  const double start_ratio = start_ours / start_base;
  std::printf("%-28s %9s %12.2f %9s %9s %9.2f %9.2f\n", "ratio program / baseline", "", start_ratio, "", "",
              rss_ours / bench::median(subjects[1].rss_mib), pss_ours / bench::median(subjects[1].pss_mib));
  std::printf("target: start-up within 1.5x of the baseline: %.2fx %s\n", start_ratio, verdict(start_ratio <= 1.5));
  std::printf("target: start-up under 100 ms: %.1f ms %s\n", start_ours, verdict(start_ours < 100));
  std::printf("target: idle resident memory under 25 MiB: %.1f MiB %s (PSS %.1f MiB)\n", rss_ours,
              verdict(rss_ours < 25), pss_ours);
  return 0;
}
