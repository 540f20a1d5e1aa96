/*
 * Replaces the buffers of std::cout and std::cerr with ones that check a thread-local sink on each
 * write. With a sink, text is appended to it without locking; otherwise it goes to the original
 * buffer under that stream's mutex. The replacements are kept in globals, so only one
 * OutputCapture may be alive at a time.
 */
#include "runner/capture.h"

#include <iostream>
#include <mutex>
#include <streambuf>

namespace runner {
namespace {

thread_local std::string* current_sink = nullptr;

// Unbuffered, so each write is routed by the thread that makes it.
class RoutingBuf : public std::streambuf {
 public:
  explicit RoutingBuf(std::streambuf* original) : original_(original) {}
  std::streambuf* original() const { return original_; }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (current_sink) {
      current_sink->append(s, static_cast<std::size_t>(n));
      return n;
    }
    std::lock_guard lock(mutex_);
    return original_->sputn(s, n);
  }

  // Captured text is already in its string, so a flush has nothing to push.
  int sync() override {
    if (current_sink) return 0;
    std::lock_guard lock(mutex_);
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
  std::mutex mutex_;
};

RoutingBuf* out_buf = nullptr;
RoutingBuf* err_buf = nullptr;

}  // namespace

OutputCapture::OutputCapture() {
  std::cout.flush();
  std::cerr.flush();
  out_buf = new RoutingBuf(std::cout.rdbuf());
  err_buf = new RoutingBuf(std::cerr.rdbuf());
  std::cout.rdbuf(out_buf);
  std::cerr.rdbuf(err_buf);
}

OutputCapture::~OutputCapture() {
  // The original buffers go back first: a stream left pointing at a deleted one would use freed
  // memory at its next write or flush.
  std::cout.rdbuf(out_buf->original());
  std::cerr.rdbuf(err_buf->original());
  delete out_buf;
  delete err_buf;
  out_buf = err_buf = nullptr;
}

CaptureScope::CaptureScope(std::string* sink) : previous_(current_sink) { current_sink = sink; }
CaptureScope::~CaptureScope() { current_sink = previous_; }

}  // namespace runner
