// bench_rss: runs a command and adds its peak resident set size to its output.
//
//   bench_rss COMMAND [ARG...]    prints "PEAK_RSS_KIB n" on stdout after the
//                                 command ends, and exits with its status
//
// A child's peak RSS counts the memory of the process it was forked from, so
// the benchmark runner (a Python process) does not fork the clients itself:
// this small launcher does.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_rss COMMAND [ARG...]\n");
    return 2;
  }
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
    std::perror("bench_rss");
    return 1;
  }
  std::printf("PEAK_RSS_KIB %ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
