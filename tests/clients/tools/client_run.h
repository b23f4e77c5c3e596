// Runs the test client of the shared module as a process of its own, as a user would: with the
// arguments given, an optional standard input and no controlling terminal (so that the
// password prompt reads standard input), and collects its exit status and output.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tools_test {

// The name the test client runs under: its messages begin with it.
inline constexpr char kProg[] = "tooltest";

struct ClientResult {
  int status = -1;  // the exit status; -1 when the client did not exit normally
  std::string out;
  std::string err;
};

class ClientProcess {
 public:
  // Starts binary, named argv0, with args and the environment variables ("NAME=value") added
  // ("!NAME" removes one); the input is written and closed at once. The client never reads the
  // machine's client configuration, unless "!LDAPNOINIT" is given.
  ClientProcess(const std::string &binary, const std::vector<std::string> &args,
                const std::string &input = "", const std::vector<std::string> &env = {},
                const std::string &argv0 = kProg) {
    // The arguments and the environment are made before the fork: the test may run threads
    // (its scripted servers), and a child that allocates could wait forever on a lock one of
    // them held at the fork.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> changes = {"LDAPNOINIT=1"};
    changes.insert(changes.end(), env.begin(), env.end());
    for (char **e = environ; *e != nullptr; e++) environment_.emplace_back(*e);
    for (const std::string &change : changes) Apply(change);
    std::vector<char *> envp;
    for (std::string &e : environment_) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // Nothing else of the test (its servers' sockets among them) stays open in the client.
      close_range(3, ~0U, 0);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~ClientProcess() {
    if (pid_ > 0) Finish();
  }
  ClientProcess(const ClientProcess &) = delete;
  ClientProcess &operator=(const ClientProcess &) = delete;

  pid_t pid() const { return pid_; }

  // Reads the output to its end and waits for the client.
  ClientResult Finish() {
    ClientResult result;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_count--;
        }
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

 private:
  // Sets ("NAME=value") or removes ("!NAME") one variable of the client's environment.
  void Apply(const std::string &change) {
    const bool remove = change[0] == '!';
    const std::string name = remove ? change.substr(1) : change.substr(0, change.find('='));
    std::erase_if(environment_, [&](const std::string &e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
    if (!remove) environment_.push_back(change);
  }

  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// The client run to its end.
inline ClientResult RunClient(const std::string &binary, const std::vector<std::string> &args,
                              const std::string &input = "",
                              const std::vector<std::string> &env = {},
                              const std::string &argv0 = kProg) {
  ClientProcess client(binary, args, input, env, argv0);
  return client.Finish();
}

}  // namespace tools_test
