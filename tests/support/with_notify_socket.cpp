// Runs a program as systemd runs a unit of Type=notify, as far as the program can tell: with
// NOTIFY_SOCKET naming a datagram socket that listens, so that the wire tests drive the daemon
// with its readiness notification on:  with_notify_socket PROGRAM [ARGUMENT...]
//
// The program keeps this process's id (it is exec'd here), so the tests see it as they would
// see it started directly. A child process holds the socket and checks what arrives: nothing but
// one "READY=1", from the program itself; anything else is written to standard error, where the
// tests, which expect exact bytes there, see it. The child ends with the program (a parent-death
// signal) and removes the socket and its folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t programEnded = 0;

void onProgramEnded(int) { programEnded = 1; }

void complain(const std::string& text) {
  const std::string line = "with_notify_socket: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The child's loop: each datagram is checked until the program ends.
[[noreturn]] void receive(int socket, pid_t program, const std::string& path, const std::string& folder) {
  int ready = 0;
  while (!programEnded) {
    char buffer[4096];
    char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      complain(std::string("recvmsg: ") + std::strerror(errno));
      break;
    }
    pid_t sender = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        sender = credentials.pid;
      }
    }
    const std::string text(buffer, static_cast<size_t>(got));
    if (text != "READY=1") complain("unexpected notification \"" + text + "\"");
    if (sender != program) complain("notification from process " + std::to_string(sender));
    if (text == "READY=1" && ++ready > 1) complain("READY=1 sent again");
  }
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with_notify_socket PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  char pattern[] = "/tmp/kestrin-notify.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("with_notify_socket: mkdtemp");
    return 1;
  }
  const std::string folder = pattern;
  const std::string path = folder + "/notify";
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int on = 1;
  if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    std::perror("with_notify_socket: the notification socket");
    return 1;
  }

  const pid_t program = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("with_notify_socket: fork");
    return 1;
  }
  if (child == 0) {
    // No SA_RESTART: the signal ends the wait in recvmsg.
    struct sigaction action{};
    action.sa_handler = onProgramEnded;
    ::sigaction(SIGTERM, &action, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != program) programEnded = 1;
    // Only standard error stays shared with the program, for the complaints.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    receive(socket, program, path, folder);
  }
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::execv(argv[1], argv + 1);
  std::perror("with_notify_socket: exec");
  return 1;
}
