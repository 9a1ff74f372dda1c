#pragma once

#include <array>
#include <atomic>
#include <streambuf>
#include <string>

// The host's standard streams at their edges: descriptors that the starting process left closed,
// input that is non-blocking, output that is full, non-blocking or gone.

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the host
// opens later takes its number (and gets the answers, the log lines or a read of the input).
// Call it first, before anything opens a file. Which of the three were closed.
std::array<bool, 3> OpenClosedStandardDescriptors();

// Reads a descriptor as a stream buffer. Only a read of zero bytes is its end: input that would
// block (a non-blocking descriptor) is waited for, and an interrupted read is read again. A read
// that fails otherwise ends the input too, said once on the system log; error() then says why.
// Interrupt() ends the input from any thread: a read that waits returns at once, and every later
// one finds the end.
class DescriptorInput : public std::streambuf {
 public:
  explicit DescriptorInput(int fd);
  ~DescriptorInput() override;
  DescriptorInput(const DescriptorInput&) = delete;
  DescriptorInput& operator=(const DescriptorInput&) = delete;

  void Interrupt();
  // Why the input ended early (the failed read's error), or cannot serve at all (its eventfd
  // could not be made); else empty.
  std::string error() const { return error_; }

 protected:
  int_type underflow() override;
  std::streamsize showmanyc() override;

 private:
  // A read failed with `error`: the end of the input, said on the log.
  int_type Failed(int error);

  const int fd_;
  int wake_fd_ = -1;  // an eventfd that Interrupt makes readable
  std::string error_;
  std::array<char, 65536> buffer_{};
};

// Writes a descriptor as an unbuffered stream buffer: all of each write, waiting while a
// non-blocking descriptor is full, writing again after an interruption. A write that fails (a
// full device, a reader gone while SIGPIPE is ignored, an I/O error) fails the stream, and
// error() says why.
class DescriptorOutput : public std::streambuf {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}

  // Why the last write failed, e.g. "No space left on device"; empty while none failed.
  std::string error() const;

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  const int fd_;
  std::atomic<int> errno_{0};  // of the first write that failed
};
