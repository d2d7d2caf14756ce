// The sensor binary as a user meets it: exit statuses, the streams, the banner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "support/kernel.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/trust.hpp"
#include "support/wait.hpp"

namespace orvane {
namespace {

using test::Env;
using test::ProcessResult;

ProcessResult run(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), ORVANE_SENSOR_BIN);
  return test::run_process(args, env);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
const std::string kBanner = "\xF0\x9F\x8C\x95 OrvaneGate Sensor ONLINE \xE2\x80\x94 Tavorine Phase";
// The probe path points nowhere so that start-up ends right after the banner.
const Env kRunEnv{{"ORVANE_EBPF_OBJ", "/nonexistent/orvane-test.o"}};

Env with(Env env, const Env& more) {
  env.insert(more.begin(), more.end());
  return env;
}

TEST(Binary, HelpGoesToStdoutWithStatusZeroAndNoLogLine) {
  for (const std::string flag : {"-h", "--help"}) {
    const ProcessResult r = run({flag}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with("Usage: orvane-sensor [OPTIONS] --gate-url <GATE_URL> "
                          "--hmac-secret <HMAC_SECRET>\n"))
        << r.out;
    EXPECT_NE(r.out.find("Interfaz de red a monitorear [default: eth0]"), std::string::npos);
    EXPECT_EQ(r.out.find("INFO"), std::string::npos);
  }
}

TEST(Binary, VersionGoesToStdoutWithStatusZero) {
  const ProcessResult r = run({"--version"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "orvane-sensor " ORVANE_TEST_VERSION "\n");
}

TEST(Binary, MissingSettingsAreAUsageErrorWithoutBanner) {
  const ProcessResult r = run({}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("error: the following required arguments were not provided:\n"
                        "  --gate-url <GATE_URL>\n  --hmac-secret <HMAC_SECRET>\n"))
      << r.err;
  EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos);
}

TEST(Binary, IntegerEdgeValues) {
  const Env env = with(
      kRunEnv,
      {{"ORVANE_GATE_URL", "http://127.0.0.1:9"}, {"ORVANE_HMAC_SECRET", "k"}, {"NO_COLOR", "1"}});
  for (const std::string ok : {"0", "+7", "18446744073709551615"}) {
    const ProcessResult r = run({"--batch-size", ok, "--flush-interval-ms", ok}, env);
    EXPECT_EQ(r.status, 1) << ok << ": " << r.err;  // gets past parsing to the missing probe
    EXPECT_NE(r.out.find(kBanner), std::string::npos) << ok;
  }
  for (const std::string bad : {"18446744073709551616", "-5", "1.5", "10 ms"}) {
    const ProcessResult r = run({"--flush-interval-ms", bad}, env);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_TRUE(r.err.starts_with("error: invalid value '" + bad +
                                  "' for '--flush-interval-ms <FLUSH_INTERVAL_MS>'"))
        << r.err;
  }
}

TEST(Binary, BannerWithoutColour) {
  const ProcessResult r = run({"--gate-url", "https://cli.example/w"},
                              with(kRunEnv, {{"ORVANE_GATE_URL", "http://env.example"},
                                             {"ORVANE_HMAC_SECRET", "k"},
                                             {"NO_COLOR", "1"}}));
  const std::regex banner(kTimestamp + "  INFO " + kBanner +
                          R"( iface=eth0 gate=https://cli\.example/w )"
                          R"(ports=\[8108, 8332, 3000, 28332, 28333, 28334, 28335\]\n)");
  EXPECT_TRUE(std::regex_match(first_line(r.out), banner)) << r.out;
}

TEST(Binary, BannerWithColourUnlessNoColorHasAValue) {
  const std::string esc = "\x1b\\[";
  const std::regex banner(esc + "2m" + kTimestamp + esc + "0m " + esc + "32m INFO" + esc + "0m " +
                          kBanner + " " + esc + "3miface" + esc + "0m" + esc + "2m=" + esc +
                          "0mveth9 " + esc + "3mgate" + esc + "0m" + esc + "2m=" + esc +
                          "0mhttp://g " + esc + "3mports" + esc + "0m" + esc + "2m=" + esc +
                          R"(0m\[22, 0\]\n)");
  const Env base = with(kRunEnv, {{"ORVANE_GATE_URL", "http://g"}, {"ORVANE_HMAC_SECRET", "k"}});
  // Unset, empty and non-UTF-8 NO_COLOR all keep colour, even though stdout is a pipe.
  for (const Env& env :
       {base, with(base, {{"NO_COLOR", ""}}), with(base, {{"NO_COLOR", "\xFF"}})}) {
    const ProcessResult r = run({"-iveth9", "--ports", "22,0"}, env);
    EXPECT_TRUE(std::regex_match(first_line(r.out), banner)) << r.out;
  }
  const ProcessResult plain = run({"-iveth9", "--ports", "22,0"}, with(base, {{"NO_COLOR", "0"}}));
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
}

TEST(Binary, FatalErrorReportAfterBanner) {
  const ProcessResult r =
      run({"--gate-url=http://g", "--hmac-secret=k"}, with(kRunEnv, {{"NO_COLOR", "1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_NE(r.out.find(kBanner), std::string::npos);
  EXPECT_EQ(r.out.find("eBPF program loaded on "), std::string::npos);
}

TEST(Binary, ClosedStandardOutputDoesNotStopTheReport) {
  // Nobody will ever read the log lines.
  test::Child sensor({ORVANE_SENSOR_BIN, "--gate-url=http://g", "--hmac-secret=k"},
                     {{"ORVANE_EBPF_OBJ", "/nonexistent/p.o"}}, test::StdoutPipe::closed);
  const auto status = sensor.wait_exit(10000);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1) << "(128 + N: ended by signal N)";
  const std::string& report = sensor.err();
  EXPECT_TRUE(report.find("Error: no se pudo leer /nonexistent/p.o\n") != std::string::npos)
      << report;
  EXPECT_NE(report.find("log output failed: Broken pipe"), std::string::npos) << report;
}

TEST(Binary, SecretLeavesNoTraceInOutput) {
  const ProcessResult r = run({"--gate-url", "http://127.0.0.1:9", "--hmac-secret", "S3cr3tVALUE"},
                              with(kRunEnv, {{"NO_COLOR", "1"}}));
  EXPECT_NE(r.out.find(kBanner), std::string::npos);
  EXPECT_EQ(r.out.find("S3cr3t"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("S3cr3t"), std::string::npos) << r.err;
}

TEST(Binary, GateUrlPasswordIsNeverShown) {
  const ProcessResult r = run({"--gate-url", "http://user:Pa55word@127.0.0.1:9/w"},
                              with(kRunEnv, {{"ORVANE_HMAC_SECRET", "k"}, {"NO_COLOR", "1"}}));
  EXPECT_NE(r.out.find(" gate=http://user:***@127.0.0.1:9/w ports="), std::string::npos) << r.out;
  const ProcessResult help = run({"--help"}, {{"ORVANE_GATE_URL", "https://user:Pa55word@g"}});
  EXPECT_NE(help.out.find("[env: ORVANE_GATE_URL=https://user:***@g]"), std::string::npos);
  for (const ProcessResult* p : {&r, &help}) {
    EXPECT_EQ(p->out.find("Pa55word"), std::string::npos) << p->out;
    EXPECT_EQ(p->err.find("Pa55word"), std::string::npos) << p->err;
  }
}

TEST(Binary, EmptySecretStartsWithOneWarning) {
  const std::regex warning(
      kTimestamp + "  WARN the HMAC secret is empty: requests are signed with an empty key\n");
  const Env env = with(kRunEnv, {{"ORVANE_GATE_URL", "http://127.0.0.1:9"}, {"NO_COLOR", "1"}});
  const ProcessResult empty = run({}, with(env, {{"ORVANE_HMAC_SECRET", ""}}));
  EXPECT_EQ(empty.status, 1) << empty.err;  // gets past parsing to the missing probe
  const std::string after_banner = empty.out.substr(empty.out.find('\n') + 1);
  EXPECT_NE(empty.out.find(kBanner), std::string::npos);
  EXPECT_TRUE(std::regex_match(first_line(after_banner), warning)) << empty.out;
  EXPECT_EQ(after_banner.find(" WARN ", after_banner.find('\n')), std::string::npos)
      << empty.out;  // once
  const ProcessResult set = run({}, with(env, {{"ORVANE_HMAC_SECRET", "k"}}));
  EXPECT_EQ(set.out.find(" WARN "), std::string::npos) << set.out;
}

// Each TLS file that cannot be read or parsed ends start-up with the report naming the file and
// why, before the probe is even read (the probe path points nowhere, and the report is about the
// file, not the probe).
TEST(Binary, UnusableTlsFilesEndStartUpNamingTheFile) {
  const test::TempDir dir;
  const std::string cert = dir.path("client.pem");
  const std::string key = dir.path("client.key");
  const std::string other_cert = dir.path("other.pem");
  const std::string other_key = dir.path("other.key");
  test::make_self_signed_files(cert, key, "orvane sensor");
  test::make_self_signed_files(other_cert, other_key, "someone else");
  const std::string garbage = dir.path("garbage.pem");
  std::ofstream(garbage) << "not a certificate\n";
  // A certificate whose base64 was damaged in the middle.
  std::string damaged_text = read_file(cert);
  damaged_text[damaged_text.size() / 2] = '*';
  const std::string damaged = dir.path("damaged.pem");
  std::ofstream(damaged) << damaged_text;
  std::string damaged_key_text = read_file(key);
  damaged_key_text[damaged_key_text.size() / 2] = '*';
  const std::string damaged_key = dir.path("damaged.key");
  std::ofstream(damaged_key) << damaged_key_text;
  const std::string encrypted = dir.path("encrypted.key");
  ASSERT_EQ(test::run_process({"/usr/bin/openssl", "pkey", "-in", key, "-aes256", "-passout",
                               "pass:secret", "-out", encrypted},
                              {})
                .status,
            0);
  const std::string missing = dir.path("missing.pem");

  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const auto client = [&](const std::string& c, const std::string& k) {
    return std::vector<std::string>{"--gate-client-cert", c, "--gate-client-key", k};
  };
  const Case cases[] = {
      {{"--gate-ca-file", missing},
       "cannot use the CA file " + missing +
           "\n\nCaused by:\n    No such file or directory (os "
           "error 2)\n"},
      {{"--gate-ca-file", dir.dir()},
       "cannot use the CA file " + dir.dir() +
           "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {{"--gate-ca-file", garbage},
       "cannot use the CA file " + garbage + "\n\nCaused by:\n    no PEM certificate in it\n"},
      {{"--gate-ca-file", key},
       "cannot use the CA file " + key + "\n\nCaused by:\n    no PEM certificate in it\n"},
      {{"--gate-ca-file", damaged},
       "cannot use the CA file " + damaged + "\n\nCaused by:\n    bad base64 decode\n"},
      {client(missing, key), "cannot use the client certificate " + missing +
                                 "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {client(key, key), "cannot use the client certificate " + key +
                             "\n\nCaused by:\n    no PEM certificate in it\n"},
      {client(damaged, key),
       "cannot use the client certificate " + damaged + "\n\nCaused by:\n    bad base64 decode\n"},
      {client(cert, missing), "cannot use the client key " + missing +
                                  "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {client(cert, garbage), "cannot use the client key " + garbage +
                                  "\n\nCaused by:\n    no PEM private key could be read from it\n"},
      {client(cert, damaged_key),
       "cannot use the client key " + damaged_key +
           "\n\nCaused by:\n    no PEM private key could be read from it\n"},
      {client(cert, cert), "cannot use the client key " + cert +
                               "\n\nCaused by:\n    no PEM private key could be read from it\n"},
      {client(cert, encrypted),
       "cannot use the client key " + encrypted +
           "\n\nCaused by:\n    the key is protected by a passphrase; the sensor needs it without "
           "one\n"},
      {client(cert, other_key), "cannot use the client key " + other_key +
                                    "\n\nCaused by:\n    it is not the key of the client "
                                    "certificate " +
                                    cert + "\n"},
  };
  const Env env = with(
      kRunEnv,
      {{"ORVANE_GATE_URL", "https://127.0.0.1:9"}, {"ORVANE_HMAC_SECRET", "k"}, {"NO_COLOR", "1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult r = run(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.report);
    EXPECT_NE(r.out.find(kBanner), std::string::npos);
  }
  // Usable files get past the check to the missing probe.
  const ProcessResult good = run(client(cert, key), with(env, {{"ORVANE_GATE_CA_FILE", cert}}));
  EXPECT_EQ(good.status, 1);
  EXPECT_TRUE(good.err.starts_with("Error: no se pudo leer /nonexistent/orvane-test.o\n"))
      << good.err;
}

// A key that other users can read still works, with one warning naming it.
TEST(Binary, ClientKeyReadableByOthersGetsOneWarning) {
  const test::TempDir dir;
  const std::string cert = dir.path("client.pem");
  const std::string key = dir.path("client key.pem");
  test::make_self_signed_files(cert, key, "orvane sensor");
  const Env env = with(
      kRunEnv,
      {{"ORVANE_GATE_URL", "https://127.0.0.1:9"}, {"ORVANE_HMAC_SECRET", "k"}, {"NO_COLOR", "1"}});
  const std::vector<std::string> args{"--gate-client-cert", cert, "--gate-client-key", key};
  const std::regex warning(
      kTimestamp + "  WARN the client key file is readable by other users path=\"" +
      std::regex_replace(key, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"\n");
  for (const mode_t mode : {0600, 0640, 0644, 0604}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    const ProcessResult r = run(args, env);
    EXPECT_TRUE(r.err.starts_with("Error: no se pudo leer")) << r.err;
    const std::vector<std::string> warnings = [&] {
      std::vector<std::string> found;
      std::size_t from = 0;
      for (std::size_t end; (end = r.out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = r.out.substr(from, end - from + 1);
        if (line.find(" WARN ") != std::string::npos) found.push_back(line);
      }
      return found;
    }();
    if ((mode & S_IROTH) != 0) {
      ASSERT_EQ(warnings.size(), 1u) << r.out;
      EXPECT_TRUE(std::regex_match(warnings[0], warning)) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << r.out;
    }
  }
}

// The sensor started as `uid` (when not 0) with a standard output that is a full pipe, so that it
// stops at its first log line: after it has read and scrubbed its settings. Standard input and
// error are /dev/null, or closed when `close_in_and_err`. Killed on leaving.
class HeldAtFirstLine {
 public:
  HeldAtFirstLine(const std::vector<std::string>& args, uid_t uid, bool close_in_and_err = false) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    const char fill[256] = {};
    while (write(out[1], fill, sizeof fill) > 0) {
    }
    while (write(out[1], fill, 1) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);  // the sensor's writes must block, not fail
    read_end_ = out[0];
    std::vector<char*> argv{const_cast<char*>(ORVANE_SENSOR_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* envp[] = {"ORVANE_EBPF_OBJ=/nonexistent/p.o", "NO_COLOR=1", nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (close_in_and_err) {
        close(STDIN_FILENO);
        close(STDERR_FILENO);
      }
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        _exit(126);
      }
      execve(ORVANE_SENSOR_BIN, argv.data(), const_cast<char* const*>(envp));
      _exit(127);
    }
    close(out[1]);
  }
  ~HeldAtFirstLine() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(read_end_);
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits up to five seconds for `done` while the sensor stays held.
  bool wait_for(const std::function<bool()>& done) const {
    test::wait_until([&] { return !running() || done(); }, std::chrono::seconds(5),
                     std::chrono::milliseconds(10));
    return running() && done();
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
};

// Another user's view: nothing of the secret or the URL's password in the command line, and the
// process not dumpable, which makes the files of its /proc directory (environ, mem) root's.
TEST(Binary, RunningSensorHidesItsSecretsFromOtherUsers) {
  ORVANE_REQUIRE_ROOT();
  const uid_t nobody = 65534;
  HeldAtFirstLine sensor(
      {"--gate-url", "http://user:Pa55word@127.0.0.1:9", "--hmac-secret", "S3cr3tVALUE"}, nobody);
  const std::string proc = "/proc/" + std::to_string(sensor.pid());
  const auto scrubbed = [&] {
    const std::string cmdline = read_file(proc + "/cmdline");
    return cmdline.find("--gate-url") != std::string::npos &&
           cmdline.find("Pa55word") == std::string::npos &&
           cmdline.find("S3cr3t") == std::string::npos;
  };
  EXPECT_TRUE(sensor.wait_for(scrubbed)) << read_file(proc + "/cmdline");
  EXPECT_NE(read_file(proc + "/cmdline").find("http://user:********@127.0.0.1:9"),
            std::string::npos);
  // The directory itself keeps the process's user; the files in it tell.
  struct stat st {};
  ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the sensor running as nobody is dumpable";
  EXPECT_NE(read_file(proc + "/status").find("Uid:\t65534\t"), std::string::npos);
}

// Descriptors 0, 1 and 2 that the caller left closed are opened on /dev/null before anything
// else can take their numbers (libcurl's sockets would, and log lines would go into them).
TEST(Binary, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  // Standard output closed: the log lines have somewhere to go, standard error holds the report.
  for (const std::vector<int>& closed : {std::vector<int>{1}, {0, 1}}) {
    SCOPED_TRACE(testing::PrintToString(closed));
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    const char* argv[] = {ORVANE_SENSOR_BIN, "--gate-url=http://127.0.0.1:9", "--hmac-secret=k",
                          nullptr};
    const char* envp[] = {"ORVANE_EBPF_OBJ=/nonexistent/p.o", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, ORVANE_SENSOR_BIN, &actions, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(envp)),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(err[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    EXPECT_TRUE(report.starts_with("Error: no se pudo leer /nonexistent/p.o\n")) << report;
  }
  // Standard input and error closed: both are /dev/null while the sensor runs. Its /proc files
  // are root's (not dumpable).
  ORVANE_REQUIRE_ROOT();
  HeldAtFirstLine sensor({"--gate-url=http://127.0.0.1:9", "--hmac-secret=k"}, 0, true);
  const std::string fd = "/proc/" + std::to_string(sensor.pid()) + "/fd/";
  const auto target = [&](int n) {
    char link[256] = {};
    const ssize_t len = readlink((fd + std::to_string(n)).c_str(), link, sizeof link - 1);
    return len > 0 ? std::string(link, static_cast<std::size_t>(len)) : std::string("(closed)");
  };
  EXPECT_TRUE(sensor.wait_for([&] { return target(0) == "/dev/null" && target(2) == "/dev/null"; }))
      << target(0) << " " << target(2);
  EXPECT_TRUE(target(1).starts_with("pipe:")) << target(1);
}

}  // namespace
}  // namespace orvane
