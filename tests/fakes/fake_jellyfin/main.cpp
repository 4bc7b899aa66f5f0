// A stand-in for the Jellyfin server program: the same command-line folders, its HTTP
// port from network.xml, console lines with Jellyfin's level markers on both streams, the
// public info endpoint (503 while "starting up") and the shutdown endpoint.
//
// Behaviour comes from <configdir>/fake-jellyfin.json (all keys optional):
//   mode             "normal" | "never-ready" | "exit-at-once" | "crash-after" | "ignore-shutdown"
//   startupDelayMs   how long GET /System/Info/Public answers 503 (default 0)
//   crashAfterMs     for "crash-after": when to end (default 1000)
//   crashAfterReady  for "crash-after": count crashAfterMs from the first ready answer, so a
//                    slow start on a busy machine still crashes a server found ready
//   exitCode         code for "exit-at-once" and "crash-after" (default 1)
//   crashSignal      for "crash-after": end by this signal instead of an exit code
//   shutdownDelayMs  pause between the shutdown request and the exit (default 0)
//   serverName, id, version, wizardCompleted   the public info fields
//   stdoutFile, stderrFile   raw bytes copied to the console streams at start
//   grandchild       start a sleeping child process of its own (its pid is recorded)
//   descendants      also start a daemon that forked twice and a process that left the
//                    session with setsid; both ignore SIGTERM, SIGINT and SIGHUP (pids recorded)
//   quiet            print none of its own console lines
//   linesPerSecond   keep printing that many console lines a second, as a library scan does
//   users            [{"name", "password", "id"}] accounts AuthenticateByName accepts
//   tokens           access tokens known from the start
//   libraries        the virtual folder list (a JSON array); librariesBody: raw reply text;
//                    an added folder joins its library's Locations
//   foldersMustExist an added folder that is not a folder on this machine is refused (400)
//   quickConnectAvailable   the value in GET /System/Configuration (default false)
//   fail             {"METHOD /path": status} answers that status (body "failBody")
//   shutdownNeedsToken      POST /System/Shutdown answers 401 without a known token
// The environment variable FAKE_JELLYFIN_MODE overrides the mode.
//
// At start it writes <datadir>/fake-jellyfin-run.json: its arguments, working folder,
// environment, pid, process group, parent-death signal, open descriptors, the grandchild's
// pid and the port it listens on. A shutdown that completes writes <datadir>/shutdown-complete.
// Each start and each completed shutdown appends a line "start <pid>" or "shutdown <pid>" to
// <datadir>/fake-jellyfin-events.log, so a test sees their order across restarts.
// Every request is appended to <datadir>/fake-jellyfin-requests.jsonl as one line
// {"method", "path", "query", "params" (decoded pairs), "authorization", "body"}.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::atomic<bool> g_answered_ready = false;  // set once GET /System/Info/Public answered 2xx

struct Options {
  std::map<std::string, std::string> folders;  // "datadir" -> path ...
  json behaviour = json::object();
  std::string mode = "normal";
  int port = 8096;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Jellyfin-like console line: "[hh:mm:ss] [LVL] [thread] Category: text".
bool quiet = false;

void console(std::FILE* stream, const char* level, const std::string& text) {
  if (quiet) return;
  std::fprintf(stream, "[12:00:00] [%s] [1] Fake.Jellyfin: %s\n", level, text.c_str());
  std::fflush(stream);
}

std::optional<int> xml_port(const std::string& xml) {
  const std::string open = "<InternalHttpPort>";
  auto at = xml.find(open);
  if (at == std::string::npos) return std::nullopt;
  at += open.size();
  auto end = xml.find('<', at);
  try {
    return std::stoi(xml.substr(at, end - at));
  } catch (...) {
    return std::nullopt;
  }
}

template <class T>
T get(const json& j, const char* key, T fallback) {
  if (j.contains(key) && !j[key].is_null()) return j[key].get<T>();
  return fallback;
}

[[noreturn]] void end_now(const Options& o, int code) {
  if (o.behaviour.contains("crashSignal")) {
    prctl(PR_SET_DUMPABLE, 0);  // no core file in the program folder
    const int sig = o.behaviour["crashSignal"].get<int>();
    signal(sig, SIG_DFL);
    raise(sig);
  }
  std::_Exit(code);
}

class Server {
 public:
  Server(Options o, fs::path data)
      : o_(std::move(o)), data_(std::move(data)), started_(std::chrono::steady_clock::now()) {}

  void run() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o_.port)});
    for (;;) {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
  }

 private:
  bool ready() const {
    if (o_.mode == "never-ready") return false;
    const auto delay = std::chrono::milliseconds(get<int>(o_.behaviour, "startupDelayMs", 0));
    return std::chrono::steady_clock::now() - started_ >= delay;
  }

  void serve(asio::ip::tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      bool shutdown = false;
      handle(req, res, shutdown);
      if (req.target() == "/System/Info/Public" && res.result_int() / 100 == 2) {
        g_answered_ready = true;
        g_answered_ready.notify_all();
      }
      res.prepare_payload();
      http::write(socket, res, ec);
      if (shutdown) {
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        console(stdout, "INF", "Received a shutdown request");
        if (o_.mode != "ignore-shutdown") {
          // A slow shutdown, as asked.
          std::this_thread::sleep_for(std::chrono::milliseconds(get<int>(o_.behaviour, "shutdownDelayMs", 0)));
          console(stderr, "INF", "Shutting down");
          std::ofstream(data_ / "shutdown-complete") << "done\n";
          std::ofstream(data_ / "fake-jellyfin-events.log", std::ios::app) << "shutdown " << getpid() << "\n";
          std::_Exit(0);
        }
        return;
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static std::string form_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }
  static json params_of(const std::string& query) {
    json pairs = json::array();
    std::size_t at = 0;
    while (at < query.size()) {
      auto amp = query.find('&', at);
      if (amp == std::string::npos) amp = query.size();
      const std::string pair = query.substr(at, amp - at);
      const auto eq = pair.find('=');
      pairs.push_back(
          {form_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1))});
      at = amp + 1;
    }
    return pairs;
  }
  static std::string param(const json& params, const std::string& name) {
    for (const auto& p : params)
      if (p[0] == name) return p[1];
    return {};
  }
  static std::optional<std::string> token_of(const std::string& authorization) {
    const std::string key = "Token=\"";
    auto at = authorization.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    auto end = authorization.find('"', at);
    if (end == std::string::npos) return std::nullopt;
    return authorization.substr(at, end - at);
  }

  void init_state() {
    wizard_completed_ = get<bool>(o_.behaviour, "wizardCompleted", false);
    if (o_.behaviour.contains("tokens"))
      for (const auto& t : o_.behaviour["tokens"]) tokens_.insert(t.get<std::string>());
    if (o_.behaviour.contains("users")) users_ = o_.behaviour["users"];
    if (o_.behaviour.contains("libraries")) libraries_ = o_.behaviour["libraries"];
    configuration_ = {{"QuickConnectAvailable", get<bool>(o_.behaviour, "quickConnectAvailable", false)},
                      {"EnableMetrics", false},
                      {"LibraryScanFanoutConcurrency", 0}};
  }

  void record(const http::request<http::string_body>& req, const std::string& path, const std::string& query,
              const json& params) {
    json line = {{"method", std::string(req.method_string())},
                 {"path", path},
                 {"query", query},
                 {"params", params},
                 {"authorization", std::string(req[http::field::authorization])},
                 {"body", req.body()}};
    std::ofstream(data_ / "fake-jellyfin-requests.jsonl", std::ios::app) << line.dump() << "\n";
  }

  static void reply_json(http::response<http::string_body>& res, const json& body,
                         http::status status = http::status::ok) {
    res.result(status);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = body.dump();
  }

  void handle(const http::request<http::string_body>& req, http::response<http::string_body>& res, bool& shutdown) {
    const std::string target(req.target());
    const auto qmark = target.find('?');
    const std::string path = target.substr(0, qmark);
    const std::string query = qmark == std::string::npos ? "" : target.substr(qmark + 1);
    const json params = params_of(query);
    std::lock_guard lock(state_mutex_);
    if (!state_ready_) {
      init_state();
      state_ready_ = true;
    }
    record(req, path, query, params);
    const std::string method(req.method_string());
    const auto key = method + " " + path;
    if (o_.behaviour.contains("fail") && o_.behaviour["fail"].contains(key)) {
      res.result(static_cast<http::status>(o_.behaviour["fail"][key].get<int>()));
      res.body() = get<std::string>(o_.behaviour, "failBody", "");
      return;
    }
    const auto token = token_of(std::string(req[http::field::authorization]));
    const bool authorised = token && tokens_.count(*token);

    if (method == "GET" && path == "/System/Info/Public") {
      if (!ready()) {
        res.result(http::status::service_unavailable);
        res.set(http::field::content_type, "text/html");
        res.set(http::field::retry_after, "1");
        res.body() = "<html><body>Jellyfin is starting</body></html>";
        return;
      }
      json info = {
          {"LocalAddress", "http://127.0.0.1:" + std::to_string(o_.port)},
          {"ServerName",
           server_name_.empty() ? get<std::string>(o_.behaviour, "serverName", "Fake Jellyfin") : server_name_},
          {"Version", get<std::string>(o_.behaviour, "version", "12.1")},
          {"ProductName", "Jellyfin Server"},
          {"OperatingSystem", ""},
          {"Id", get<std::string>(o_.behaviour, "id", "0123456789abcdef0123456789abcdef")},
          {"StartupWizardCompleted", wizard_completed_},
      };
      reply_json(res, info);
      return;
    }
    if (method == "POST" && path == "/System/Shutdown") {
      if (get<bool>(o_.behaviour, "shutdownNeedsToken", false) && !authorised) {
        res.result(http::status::unauthorized);
        return;
      }
      res.result(http::status::no_content);
      shutdown = true;
      return;
    }
    if (path.rfind("/Startup/", 0) == 0) {
      // The wizard closes for good once it is complete.
      if (wizard_completed_) {
        res.result(http::status::unauthorized);
        return;
      }
      json body = json::object();
      if (!req.body().empty()) body = json::parse(req.body(), nullptr, false);
      if (!body.is_object()) body = json::object();
      if (method == "POST" && path == "/Startup/Configuration") {
        if (body.is_object() && body.contains("ServerName")) server_name_ = body["ServerName"].get<std::string>();
        res.result(http::status::no_content);
      } else if (method == "GET" && path == "/Startup/User") {
        reply_json(res, {{"Name", "jellyfin"}, {"Password", ""}});
      } else if (method == "POST" && path == "/Startup/User") {
        if (admin_created_) {
          res.result(http::status::forbidden);
          return;
        }
        admin_created_ = true;
        users_.push_back({{"name", body.value("Name", "")},
                          {"password", body.value("Password", "")},
                          {"id", "a0000000000000000000000000000001"}});
        res.result(http::status::no_content);
      } else if (method == "POST" && path == "/Startup/RemoteAccess") {
        res.result(http::status::no_content);
      } else if (method == "POST" && path == "/Startup/Complete") {
        wizard_completed_ = true;
        res.result(http::status::no_content);
      } else {
        res.result(http::status::not_found);
      }
      return;
    }
    if (method == "POST" && path == "/Users/AuthenticateByName") {
      json body = json::parse(req.body(), nullptr, false);
      for (const auto& u : users_) {
        if (body.is_object() && body.value("Username", "") == u["name"] && body.value("Pw", "") == u["password"]) {
          const std::string issued = "token-" + std::to_string(++issued_);
          tokens_.insert(issued);
          reply_json(res, {{"AccessToken", issued},
                           {"ServerId", "0123456789abcdef0123456789abcdef"},
                           {"User", {{"Id", u["id"]}, {"Name", u["name"]}}}});
          return;
        }
      }
      res.result(http::status::unauthorized);
      res.body() = "Error processing request.";
      return;
    }
    if (method == "GET" && path == "/QuickConnect/Enabled") {
      reply_json(res, configuration_["QuickConnectAvailable"]);
      return;
    }
    // Everything below needs a known access token.
    if (!authorised) {
      res.result(http::status::unauthorized);
      return;
    }
    if (path == "/System/Configuration") {
      if (method == "GET") {
        reply_json(res, configuration_);
      } else {
        json body = json::parse(req.body(), nullptr, false);
        if (!body.is_object()) {
          res.result(http::status::bad_request);
          return;
        }
        configuration_ = body;
        res.result(http::status::no_content);
      }
      return;
    }
    if (path == "/Library/VirtualFolders" && method == "GET") {
      if (o_.behaviour.contains("librariesBody")) {
        res.result(http::status::ok);
        res.body() = o_.behaviour["librariesBody"].get<std::string>();
        return;
      }
      reply_json(res, libraries_);
      return;
    }
    if (path == "/Library/VirtualFolders" && method == "POST") {
      json lib = {{"Name", param(params, "name")},
                  {"Locations", json::array({param(params, "paths")})},
                  {"ItemId", "f" + std::to_string(libraries_.size() + 1)}};
      if (!param(params, "collectionType").empty()) lib["CollectionType"] = param(params, "collectionType");
      libraries_.push_back(lib);
      res.result(http::status::no_content);
      return;
    }
    if (path == "/Library/VirtualFolders" && method == "DELETE") {
      json kept = json::array();
      for (const auto& l : libraries_)
        if (!l.is_object() || l.value("Name", "") != param(params, "name")) kept.push_back(l);
      libraries_ = kept;
      res.result(http::status::no_content);
      return;
    }
    if (path == "/Library/VirtualFolders/Paths" && method == "POST") {
      json body = json::parse(req.body(), nullptr, false);
      const json info = body.is_object() ? body.value("PathInfo", json::object()) : json::object();
      const std::string folder = info.is_object() ? info.value("Path", "") : "";
      std::error_code ec;
      if (get<bool>(o_.behaviour, "foldersMustExist", false) && !fs::is_directory(folder, ec)) {
        res.result(http::status::bad_request);
        res.body() = "The path does not exist.";
        return;
      }
      for (auto& l : libraries_)
        if (l.is_object() && body.is_object() && l.value("Name", "") == body.value("Name", ""))
          l["Locations"].push_back(folder);
      res.result(http::status::no_content);
      return;
    }
    if (path == "/Library/VirtualFolders/Paths" && method == "DELETE") {
      res.result(http::status::no_content);
      return;
    }
    if (path == "/Library/Refresh" && method == "POST") {
      res.result(http::status::no_content);
      return;
    }
    res.result(http::status::not_found);
  }

  std::mutex state_mutex_;
  bool state_ready_ = false;
  bool wizard_completed_ = false;
  bool admin_created_ = false;
  int issued_ = 0;
  std::string server_name_;
  std::set<std::string> tokens_;
  json users_ = json::array();
  json libraries_ = json::array();
  json configuration_ = json::object();

  Options o_;
  fs::path data_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag.starts_with("--")) o.folders[flag.substr(2)] = argv[i + 1];
  }
  const fs::path config = o.folders.count("configdir") ? fs::path(o.folders["configdir"]) : fs::path(".");
  const fs::path data = o.folders.count("datadir") ? fs::path(o.folders["datadir"]) : fs::path(".");
  if (auto text = read_file(config / "fake-jellyfin.json"); !text.empty()) o.behaviour = json::parse(text);
  o.mode = get<std::string>(o.behaviour, "mode", "normal");
  if (const char* m = std::getenv("FAKE_JELLYFIN_MODE")) o.mode = m;
  if (auto port = xml_port(read_file(config / "network.xml"))) o.port = *port;

  if (o.mode == "ignore-shutdown") signal(SIGTERM, SIG_IGN);
  quiet = get<bool>(o.behaviour, "quiet", false);
  if (const int rate = get<int>(o.behaviour, "linesPerSecond", 0); rate > 0)
    std::thread([rate] {
      // Paced by the clock in 10 ms steps, so a slow step is caught up, not lost.
      auto next = std::chrono::steady_clock::now();
      for (long n = 1;;) {
        for (int i = 0; i < std::max(1, rate / 100); ++i) console(stdout, "INF", "scanned item " + std::to_string(n++));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    }).detach();

  // Descriptors as inherited, before this program opens any of its own.
  std::vector<int> listed;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    listed.push_back(std::stoi(entry.path().filename().string()));
  json fds = json::array();
  for (int fd : listed)
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  std::error_code ec;
  const std::string stdin_target = fs::read_symlink("/proc/self/fd/0", ec).string();
  int pdeathsig = 0;
  prctl(PR_GET_PDEATHSIG, &pdeathsig);

  const bool descendants = get<bool>(o.behaviour, "descendants", false);
  pid_t grandchild = 0;
  if (descendants || get<bool>(o.behaviour, "grandchild", false)) {
    grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
  }
  pid_t daemon = 0, session_leader = 0;
  if (descendants) {
    auto stubborn = [] {
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_IGN);
    };
    int pids[2];
    if (pipe(pids) != 0) return 4;
    // The classic daemon: fork, new session, fork again, the middle one exits.
    const pid_t middle = fork();
    if (middle == 0) {
      setsid();
      if (const pid_t d = fork(); d == 0) {
        stubborn();
        const pid_t self = getpid();
        if (write(pids[1], &self, sizeof self) != sizeof self) _exit(1);
        for (;;) pause();
      }
      _exit(0);
    }
    if (read(pids[0], &daemon, sizeof daemon) != sizeof daemon) return 4;
    waitpid(middle, nullptr, 0);
    session_leader = fork();
    if (session_leader == 0) {
      setsid();
      stubborn();
      for (;;) pause();
    }
    close(pids[0]);
    close(pids[1]);
  }

  json run = {{"args", args},       {"cwd", fs::current_path().string()},
              {"pid", getpid()},    {"grandchild", grandchild},
              {"daemon", daemon},   {"sessionLeader", session_leader},
              {"port", o.port},     {"mode", o.mode},
              {"pgid", getpgid(0)}, {"pdeathsig", pdeathsig},
              {"fds", fds},         {"stdin", stdin_target}};
  json env = json::array();
  for (char** e = environ; *e; ++e) env.push_back(*e);
  run["env"] = env;
  {
    fs::create_directories(data);
    std::ofstream out(data / "fake-jellyfin-run.json.tmp");
    out << run.dump(2);
  }
  fs::rename(data / "fake-jellyfin-run.json.tmp", data / "fake-jellyfin-run.json");
  std::ofstream(data / "fake-jellyfin-events.log", std::ios::app) << "start " << getpid() << "\n";

  if (auto f = get<std::string>(o.behaviour, "stdoutFile", ""); !f.empty()) {
    std::cout << read_file(f) << std::flush;
  }
  if (auto f = get<std::string>(o.behaviour, "stderrFile", ""); !f.empty()) {
    std::cerr << read_file(f) << std::flush;
  }
  console(stdout, "INF", "Jellyfin version: " + get<std::string>(o.behaviour, "version", "12.1"));
  console(stderr, "WRN", "Running as a stand-in; no media library");
  console(stdout, "DBG", "Listening on 127.0.0.1:" + std::to_string(o.port));

  if (o.mode == "exit-at-once") {
    console(stderr, "ERR", "Exiting at once");
    end_now(o, get<int>(o.behaviour, "exitCode", 1));
  }
  if (o.mode == "crash-after") {
    const int after = get<int>(o.behaviour, "crashAfterMs", 1000);
    std::thread([o, after] {
      if (get<bool>(o.behaviour, "crashAfterReady", false)) g_answered_ready.wait(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(after));  // the crash comes this long after
      console(stderr, "FTL", "Crashing as asked");
      end_now(o, get<int>(o.behaviour, "exitCode", 1));
    }).detach();
  }

  try {
    Server(o, data).run();
  } catch (const std::exception& e) {
    console(stderr, "FTL", std::string("HTTP server failed: ") + e.what());
    return 3;
  }
}
