// kovra-vcard: the simulated token behind pcsc-lite's vpcd reader driver. Connects to 127.0.0.1 on the
// slot's port, retrying every 200 ms; SIGUSR1 removes the card, SIGUSR2 inserts it, SIGTERM and SIGINT flush
// and end the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vpcd_link.h"

namespace {

// Doubles as the poll timeout while disconnected, so signals are still handled between two
// attempts.
constexpr int kRetryMs = 200;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // An answer is a single small write, which Nagle's algorithm could otherwise hold back until
  // earlier data is acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void usage() {
  std::fprintf(stderr,
               "usage: kovra-vcard (--port P | --slot kovra0|kovra1|zul) [--atr N | --atr-hex HEX] [--virtual-reader]\n"
               "       [--no-default-applet] [--test-applet] [--state FILE] [--log FILE] [--sw N:SSSS]...\n"
               "       [--remove-at N[:MS]] [--remove-after N[:MS]] [--tear N[:MS]]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  ksim::CardOptions options;
  std::string error;
  if (!ksim::parseOptions(words, true, options, &error) || options.port == 0) {
    std::fprintf(stderr, "kovra-vcard: %s\n", error.empty() ? "--port or --slot is required" : error.c_str());
    usage();
    return 2;
  }
  std::unique_ptr<ksim::Card> card = ksim::Card::open(options, &error);
  if (!card) {
    std::fprintf(stderr, "kovra-vcard: %s\n", error.c_str());
    return 1;
  }

  // signalfd only receives signals that are blocked; left unblocked, SIGTERM would end the program
  // by its default action, before the flush at the end.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  sigaddset(&mask, SIGUSR2);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  // Writing to a closed socket then fails with EPIPE, which the frame code reports as a closed
  // link, instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::perror("kovra-vcard: signalfd");
    return 1;
  }

  int link = -1;
  bool refusedLogged = false;
  // Also runs without a link, as when SIGUSR1 arrives while disconnected; setting link to -1 is
  // what lets the loop connect again.
  auto drop = [&]() {
    if (link >= 0) close(link);
    link = -1;
    card->powerOff();
  };
  for (;;) {
    if (link < 0 && card->present()) {
      link = connectTo(options.port);
      if (link >= 0) {
        std::fprintf(stderr, "kovra-vcard: connected to port %d\n", options.port);
        refusedLogged = false;
      } else if (!refusedLogged) {
        std::fprintf(stderr, "kovra-vcard: port %d: %s; retrying every %d ms\n", options.port, std::strerror(errno),
                     kRetryMs);
        refusedLogged = true;
      }
    }
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {link, POLLIN, 0}};
    int timeout = -1;
    // With a link, wait without limit. Without one, a present card retries after 200 ms, an absent
    // card due back in 500 ms waits 501, and one with no return time waits for a signal.
    if (link < 0) {
      int64_t back = card->msUntilBack();
      timeout = card->present() ? kRetryMs : (back >= 0 ? int(back) + 1 : -1);
    }
    int n = poll(fds, link >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("kovra-vcard: poll");
      break;
    }
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sigfd, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) break;
        if (info.ssi_signo == SIGUSR1) {
          card->remove();
          // This clears link, so the check further down skips the stale poll result of the
          // descriptor just closed.
          drop();
        } else if (info.ssi_signo == SIGUSR2) {
          card->insert();
        }
      }
    }
    // A hang-up or error goes to the frame handler too: once its read fails, the result is Closed.
    if (link >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ksim::LinkResult r = ksim::vpcdHandleFrame(link, *card);
      if (r != ksim::LinkResult::Ok) {
        std::fprintf(stderr, "kovra-vcard: %s\n",
                     r == ksim::LinkResult::Closed ? "connection lost" : "card gone, connection closed");
        drop();
      }
    }
  }
  // Power off comes before the flush, so that the flush sees the card as it is after losing power.
  drop();
  card->flush();
  // This is unique_ptr's reset, which destroys the card, not the card's own reset().
  card.reset();
  return 0;
}
