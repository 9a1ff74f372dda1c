/*
 * Keeps the host's standard descriptors usable at their edges. Closed descriptors are filled with
 * /dev/null. Input is read through poll, so it can wait on a non-blocking descriptor and be
 * interrupted. Output is written in full while a non-blocking descriptor drains. DescriptorInput
 * pairs its descriptor with an eventfd: Interrupt adds to the eventfd's counter, and underflow
 * takes the eventfd's readiness as the end of input. DescriptorOutput records the errno of the
 * first write that fails and writes nothing after it.
 */
#include "app/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/foundation/log.h"

std::array<bool, 3> OpenClosedStandardDescriptors() {
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; ++fd) {
    // Only EBADF counts as closed; an open descriptor, or an fcntl failure with any other errno,
    // is left alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed[static_cast<size_t>(fd)] = true;
    // The lower descriptors are open by now, so the lowest free one is `fd` itself.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If open returns a different number, that descriptor is moved onto fd. A failed open leaves
    // fd closed, but it is still reported as closed.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return closed;
}

// ---- DescriptorInput

DescriptorInput::DescriptorInput(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC)) {
  if (wake_fd_ < 0) error_ = std::string("cannot make an eventfd: ") + std::strerror(errno);
}

DescriptorInput::~DescriptorInput() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void DescriptorInput::Interrupt() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter is woken already.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

DescriptorInput::int_type DescriptorInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Without an eventfd the input cannot serve, so it ends at once.
  if (wake_fd_ < 0) return traits_type::eof();
  for (;;) {
    pollfd polled[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    // The wake check comes before the input check and the eventfd is never read back, so after an
    // interrupt every underflow returns the end, even while input is waiting.
    if (polled[1].revents != 0) return traits_type::eof();  // interrupted
    if (polled[0].revents == 0) continue;
    const ssize_t got = read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
      return traits_type::to_int_type(*gptr());
    }
    if (got == 0) return traits_type::eof();
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Failed(errno);
  }
}

DescriptorInput::int_type DescriptorInput::Failed(int error) {
  error_ = std::strerror(error);
  platform::foundation::SystemLogf("[host] cannot read standard input: %s: taking it as its end",
                                   error_.c_str());
  return traits_type::eof();
}

std::streamsize DescriptorInput::showmanyc() {
  int available = 0;
  // A failed ioctl or nothing pending reports 0, which the stream takes as unknown, not as the
  // end.
  if (ioctl(fd_, FIONREAD, &available) != 0 || available <= 0) return 0;
  return available;
}

// ---- DescriptorOutput

std::string DescriptorOutput::error() const {
  return errno_ == 0 ? std::string() : std::string(std::strerror(errno_));
}

std::streamsize DescriptorOutput::xsputn(const char* text, std::streamsize count) {
  // After the first failure every write returns 0 at once, so the stream stays failed.
  if (errno_ != 0) return 0;
  std::streamsize done = 0;
  while (done < count) {
    const ssize_t written = write(fd_, text + done, static_cast<size_t>(count - done));
    if (written > 0) {
      done += written;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Non-blocking and full: wait until it takes more (or says why it will not).
      pollfd writable{fd_, POLLOUT, 0};
      poll(&writable, 1, -1);
      continue;
    }
    // A write that returns zero bytes is recorded as EIO.
    errno_ = written < 0 ? errno : EIO;
    break;
  }
  return done;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
  // eof is answered with a value that is not eof, so a call with no character to write succeeds.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}
