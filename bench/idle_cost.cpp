// idle_cost: what Ombrik Share costs while it waits. The program runs under a virtual display
// with one share and one active invitation and no guest, its instance a relay on loopback; after
// a settle time, the processor time, the memory (PSS and RSS) and the threads of the program and
// its web-view processes are read from /proc over the measuring time.
//
//   idle_cost [--settle SECONDS] [--measure SECONDS] [--until SECONDS] [--hidden] [--app PATH]
//
// With --hidden the window is closed to the tray before the settle time. With --until the
// program keeps running after the first measurement and is measured again until that many
// seconds after the settle time (e.g. 1800), to show that nothing grows. --app runs another build
// of the program (one kept from before a change, run beside this one under the same load).
// Without a display it runs itself again under xvfb-run and dbus-run-session. Each measurement
// prints per process its processor time, PSS, RSS and threads, and the main process's threads
// by name. The goals: cpu below 0.5% of one core with the window shown, below 0.2% closed to
// the tray; PSS at most 250 MiB in all; at most 32 threads in the main process. The last line is
// "speed ratio R" with R the cpu goal divided by the cpu measured last (1 or more meets it).
// PSS divides each shared page among the processes that map it, so other programs with the same
// libraries (another idle_cost, the desktop tests) lower it; the anonymous part is this
// program's alone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_file,
            const std::string& in_file = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, (out_file + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "idle_cost: cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool wait_for_text(const fs::path& file, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (read_text(file).find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct ProcSample {
  std::string name;
  unsigned long long ticks = 0;  // user + system
  unsigned long long rss_kib = 0;
  unsigned long long pss_kib = 0;
  unsigned long long pss_anon_kib = 0;  // the part no other process can share
  unsigned long long threads = 0;
};

// `root` and every process below it, by pid.
std::map<pid_t, ProcSample> sample_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, ProcSample> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = std::stoi(name);
    auto stat = read_text(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    ProcSample s;
    s.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
      fields.push_back(f);
    // After the name: state(0) ppid(1) … utime(11) stime(12).
    if (fields.size() < 13)
      continue;
    parent[pid] = std::stoi(fields[1]);
    s.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    std::istringstream status(read_text(entry.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:"))
        s.rss_kib = std::stoull(line.substr(6));
      else if (line.starts_with("Threads:"))
        s.threads = std::stoull(line.substr(8));
    all[pid] = s;
  }
  std::map<pid_t, ProcSample> tree;
  for (const auto& [pid, s] : all) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        tree[pid] = s;
        break;
      }
    }
  }
  for (auto& [pid, s] : tree) {
    std::istringstream rollup(read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:"))
        s.pss_kib = std::stoull(line.substr(4));
      else if (line.starts_with("Pss_Anon:"))
        s.pss_anon_kib = std::stoull(line.substr(9));
  }
  return tree;
}

// The threads of `pid` by name, digits at the end dropped ("ombrik-rt-3" counts as "ombrik-rt-").
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    auto name = read_text(task.path() / "comm");
    while (!name.empty() &&
           (name.back() == '\n' || std::isdigit(static_cast<unsigned char>(name.back()))))
      name.pop_back();
    ++names[name];
  }
  return names;
}

struct Totals {
  double cpu = 0, pss = 0, anon = 0, rss = 0;
  unsigned long long main_threads = 0;
};

// One measurement between two samples: a line per process, the main process's threads by name.
Totals report(const std::map<pid_t, ProcSample>& before, const std::map<pid_t, ProcSample>& after,
              pid_t app, double elapsed) {
  double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Totals t;
  for (const auto& [pid, s] : after) {
    auto it = before.find(pid);
    unsigned long long start = it != before.end() ? it->second.ticks : 0;
    double cpu = static_cast<double>(s.ticks - start) / hz / elapsed * 100.0;
    double rss = static_cast<double>(s.rss_kib) / 1024.0;
    double pss = static_cast<double>(s.pss_kib) / 1024.0;
    double anon = static_cast<double>(s.pss_anon_kib) / 1024.0;
    t.cpu += cpu;
    t.rss += rss;
    t.pss += pss;
    t.anon += anon;
    if (pid == app)
      t.main_threads = s.threads;
    std::printf(
        "  %-24s pid %-7d cpu %6.3f%%  pss %7.1f MiB (anon %6.1f)  rss %7.1f MiB  threads %llu\n",
        s.name.c_str(), pid, cpu, pss, anon, rss, s.threads);
  }
  std::printf("  threads of the main process:");
  for (const auto& [name, count] : thread_names(app))
    std::printf(" %s x%d;", name.c_str(), count);
  std::printf("\n");
  return t;
}

std::string cpu_model() {
  std::istringstream in(read_text("/proc/cpuinfo"));
  std::string model, flags;
  for (std::string line; std::getline(in, line);) {
    if (model.empty() && line.starts_with("model name"))
      model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.starts_with("flags"))
      flags = line;
  }
  bool avx512 = flags.find(" avx512f") != std::string::npos;
  return model + (avx512 ? " (AVX-512)" : " (no AVX-512)");
}

std::string load_average() {
  auto text = read_text("/proc/loadavg");
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // Each measurement shows as soon as it is made, also in a file, also when a long run is cut.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int settle = 10, measure = 60, until = 0;
  bool hidden = false;
  std::string program = OMBRIK_APP;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hidden")
      hidden = true;
    else if (arg == "--settle" && i + 1 < argc)
      settle = std::atoi(argv[++i]);
    else if (arg == "--measure" && i + 1 < argc)
      measure = std::atoi(argv[++i]);
    else if (arg == "--until" && i + 1 < argc)
      until = std::atoi(argv[++i]);
    else if (arg == "--app" && i + 1 < argc)
      program = argv[++i];
  }
  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && std::getenv("IDLE_COST_WRAPPED") == nullptr) {
    ::setenv("IDLE_COST_WRAPPED", "1", 1);
    std::vector<std::string> wrapped{"xvfb-run",         "-a", "-s", "-screen 0 1280x900x24",
                                     "dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i)
      wrapped.push_back(argv[i]);
    std::vector<char*> args;
    for (auto& a : wrapped)
      args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::fprintf(stderr, "idle_cost: no display and no xvfb-run\n");
    return 1;
  }

  char pattern[] = "/tmp/ombrik-idle-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  fs::path home = dir / "home";
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  ::setenv("OMBRIK_HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("OMBRIK_LOG", "warn", 1);

  // The instance: a relay on loopback, which the endpoint keeps a link to.
  pid_t relay = spawn({OMBRIK_RELAY, "--listen", "127.0.0.1:0"}, (dir / "relay.log").string());
  if (!wait_for_text(dir / "relay.log", "relay listening on ", 10)) {
    std::fprintf(stderr, "idle_cost: no relay\n");
    return 1;
  }
  auto line = read_text(dir / "relay.log");
  auto url = line.substr(line.find("http"));
  while (!url.empty() && (url.back() == '\n' || url.back() == '/'))
    url.pop_back();
  fs::create_directories(home);
  std::ofstream(home / "registry.json")
      << "{\"relays\":[\"" << url << "\"],\"webapp\":\"" << url
      << "\",\"stun\":[],\"shares\":[],\"invites\":[],\"families\":[]}";
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "report.txt") << "report";
  std::ofstream(dir / "calls")
      << "{\"id\":1,\"cmd\":\"add_share\",\"args\":{\"path\":\"" << (dir / "docs").string()
      << "\"}}\n{\"id\":2,\"cmd\":\"create_invite\",\"args\":{\"share\":\"docs\",\"download\":"
         "true,\"hours\":24}}\n";
  pid_t driver = spawn({OMBRIK_DRIVER, "--no-update-check"}, (dir / "driver.out").string(),
                       (dir / "calls").string());
  int driver_status = 0;
  ::waitpid(driver, &driver_status, 0);
  if (read_text(dir / "driver.out").find("\"link\"") == std::string::npos) {
    std::fprintf(stderr, "idle_cost: no invitation\n");
    return 1;
  }

  pid_t app = spawn({program}, (dir / "app.log").string());
  if (hidden) {
    // Closed to the tray once it has appeared, as it mostly is while it waits.
    pid_t shown =
        spawn({OMBRIK_X_WINDOW, "wait-mapped", "Ombrik Share", "60"}, (dir / "x.log").string());
    ::waitpid(shown, nullptr, 0);
    pid_t close = spawn({OMBRIK_X_WINDOW, "close", "Ombrik Share"}, (dir / "x.log").string());
    ::waitpid(close, nullptr, 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  std::printf("cpu: %s; program %s\n", cpu_model().c_str(), program.c_str());
  auto t0 = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  auto load_before = load_average();
  auto before = sample_tree(app);
  std::this_thread::sleep_for(std::chrono::seconds(measure));
  auto after = sample_tree(app);
  double elapsed = since(t0);
  std::printf("after %.0f s (settled %d s), window %s; load average before %s, after %s\n", elapsed,
              settle, hidden ? "closed to the tray" : "shown", load_before.c_str(),
              load_average().c_str());
  Totals totals = report(before, after, app, elapsed);
  Totals first = totals;
  if (until > measure) {
    auto t1 = std::chrono::steady_clock::now();
    load_before = load_average();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(until));
    auto later = sample_tree(app);
    std::printf("after %.0f s (the last %.0f s measured); load average before %s, after %s\n",
                since(t0), since(t1), load_before.c_str(), load_average().c_str());
    totals = report(after, later, app, since(t1));
    std::printf(
        "  grown since %d s: pss %+.1f MiB, rss %+.1f MiB, main-process threads %+lld\n", measure,
        totals.pss - first.pss, totals.rss - first.rss,
        static_cast<long long>(totals.main_threads) - static_cast<long long>(first.main_threads));
  }
  int status = 0;
  ::kill(app, SIGTERM);
  ::waitpid(app, &status, 0);
  ::kill(relay, SIGTERM);
  ::waitpid(relay, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean)
    std::printf("the program did not end with 0 on SIGTERM\n");
  const double cpu_goal = hidden ? 0.2 : 0.5;
  std::printf(
      "idle cpu=%.2f%% (goal < %.1f%%) pss=%.1f MiB (goal <= 250) rss=%.1f MiB "
      "main-process threads=%llu (goal <= 32)\n",
      totals.cpu, cpu_goal, totals.pss, totals.rss, totals.main_threads);
  std::printf("speed ratio %.2f (cpu goal / idle cpu)\n", cpu_goal / std::max(totals.cpu, 1e-3));
  return clean ? 0 : 1;
}
