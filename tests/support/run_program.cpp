/*
 * Starts a program on three pipes, serves all of them from one poll loop, and only then collects
 * its exit status. RunProgram sets up the pipes, arguments and environment, and hands the parent's
 * ends to Exchange, which closes them. Draining comes before waiting because a child blocked on a
 * full output pipe would never exit.
 */
#include "run_program.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

extern char **environ;

namespace vds_test {

namespace {

// Feeds the input and drains both output pipes until they close.
void Exchange(int in_fd, const std::string &input, int out_fd, int err_fd, std::string &out,
              std::string &err) {
  // The outputs stand first so that their index also picks the buffer in bufs.
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string *bufs[2] = {&out, &err};
  std::size_t written = 0;
  if (input.empty()) {
    close(in_fd);
    // poll skips a negative descriptor, so -1 marks a pipe that is finished.
    fds[2].fd = -1;
  }
  // Only the outputs are counted: a program may end without reading all its input.
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    // The one-second timeout brings the loop back to the deadline check when nothing is happening.
    if (poll(fds, 3, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up may come without POLLIN; read then returns 0
      // and the pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = (fds[2].revents & POLLOUT) != 0
                            ? write(fds[2].fd, input.data() + written, input.size() - written)
                            : -1;
      if (n > 0) written += static_cast<std::size_t>(n);
      // An error drops the rest of the input, as the reader has gone.
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
}

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

std::vector<std::string> Environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The "=" stays in the name so that an extra "HOMEDIR=x" doesn't remove "HOME=/root".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Ran RunProgram(const std::string &path, const std::string &argv0,
               const std::vector<std::string> &args, const std::string &dir,
               const std::vector<std::string> &extra_env, const std::string &input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end. The copies made by dup2 don't carry the flag.
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  // A program that stops reading early must not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> words = {argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into words, which must not change until the spawn is done.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = Environment(extra_env);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the outputs would never reach their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Ran ran{-1, "", ""};
  // posix_spawn returns the error number itself, hence strerror(rc).
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
    return ran;
  }
  Exchange(in[1], input, out[0], err[0], ran.out, ran.err);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid) ran.status = StatusOf(wstatus);
  return ran;
}

}  // namespace vds_test
