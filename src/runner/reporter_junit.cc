// JUnit XML, as CI dashboards read it: one testcase per case that ran.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/os_error.h"
#include "platform/report_file.h"
#include "platform/utf8.h"
#include "runner/reporter.h"

namespace runner {
namespace {

// Escapes `text` for XML character data and attributes. Tab, line feed and
// carriage return become character references, so that they survive an
// attribute (a parser turns them into spaces there) and a CR survives text.
// Characters XML 1.0 cannot hold (other C0 controls, DEL, the noncharacters
// U+FFFE and U+FFFF) and bytes that are not UTF-8 become U+FFFD.
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += "\xEF\xBF\xBD";
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Keep a well-formed multi-byte sequence whole; replace anything else
    // byte by byte.
    const platform::Utf8Sequence sequence = platform::decode_utf8(p + i, n - i);
    if (!sequence.well_formed) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (sequence.code_point == 0xFFFE || sequence.code_point == 0xFFFF) {
      out += "\xEF\xBF\xBD";
      i += sequence.size;
    } else {
      out.append(text, i, sequence.size);
      i += sequence.size;
    }
  }
  return out;
}

std::string os_error(const std::string& operation, const std::string& path, int err) {
  return platform::os_error_text(operation + " " + path, std::strerror(err), err);
}

// Writes all of `bytes` to a new or truncated `path` with the C library (its
// errors carry errno); the reason on failure, else empty.
std::string write_whole_file(const std::string& path, const std::string& bytes) {
  const platform::Result<std::FILE*> opened = platform::open_report_file(path);
  if (!opened) return os_error("open", path, opened.error().code);
  std::FILE* file = *opened;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return os_error("write", path, write_errno);
  if (!closed) return os_error("close", path, errno);
  return "";
}

// Puts the report at `path`. Where nothing or a regular file is, it is
// written beside it and renamed over it, so a reader never sees half a file
// (nothing is left beside it when a step fails). Anything else is written
// through, never replaced: a device (/dev/null), a FIFO, a symbolic link
// (/dev/fd/N, or a link to a file); a directory refuses the write. The reason
// on failure, else empty.
std::string put_report(const std::string& path, const std::string& bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) return "inspect " + path + ": " + ec.message();
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular)
    return write_whole_file(path, bytes);
  const std::string partial = path + ".partial";
  if (std::string error = write_whole_file(partial, bytes); !error.empty()) {
    std::remove(partial.c_str());
    return error;
  }
  fs::rename(partial, path, ec);
  if (ec) {
    std::remove(partial.c_str());
    return platform::os_error_text("rename " + partial + " to " + path, ec.message(), ec.value());
  }
  return "";
}

std::string seconds(std::chrono::duration<double> d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", d.count());
  return buf;
}

class JunitReporter : public Reporter {
 public:
  JunitReporter(std::ostream* out, std::string path, ReportSettings settings)
      : out_(out), path_(std::move(path)), settings_(std::move(settings)) {}

  void list(const std::vector<const TestCase*>&) override {}
  // The run's start, for the testsuite's timestamp.
  void run_started(std::size_t, std::optional<std::uint64_t>) override { started_ = std::chrono::system_clock::now(); }
  void case_started(const TestCase&) override {}
  void case_slow(const TestCase&, std::chrono::seconds) override {}
  void case_finished(const CaseResult& r) override { results_.push_back(r); }
  void flush() override {}
  bool output_lost() const override { return out_ && out_->bad(); }
  bool report_failed() const override { return out_ ? out_->bad() : file_failed_; }

  void run_finished(const RunSummary& s) override {
    // One testcase per case that ran: an interrupted case is an error, not
    // also a failure, so the counts match what dashboards count.
    std::size_t failures = 0, errors = 0, skipped = 0;
    for (const CaseResult& r : results_) {
      if (r.outcome == Outcome::failed) ++(r.interrupted ? errors : failures);
      if (r.outcome == Outcome::ignored) ++skipped;
    }
    std::ostringstream xml;
    const std::string suite = xml_escape(settings_.suite_name);
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
        << "<testsuite name=\"" << suite << "\" package=\"" << suite << "\" id=\"0\" errors=\"" << errors
        << "\" failures=\"" << failures << "\" tests=\"" << results_.size() << "\" skipped=\"" << skipped
        << "\" time=\"" << seconds(s.duration) << "\"";
    // Where and when it ran, as CI tools that merge reports of many machines
    // read it.
    if (const std::string timestamp = platform::local_timestamp(started_); !timestamp.empty())
      xml << " timestamp=\"" << xml_escape(timestamp) << "\"";
    xml << " hostname=\"" << xml_escape(platform::host_name()) << "\">\n";
    for (const CaseResult& r : results_) {
      xml << "<testcase classname=\"" << suite << "\" name=\"" << xml_escape(r.test->name) << "\" time=\""
          << seconds(r.duration) << "\"";
      // Where the case is defined, for the tools that turn a failure into an
      // annotation on its source line.
      if (const SourceLocation& where = r.test->location; where.file && *where.file)
        xml << " file=\"" << xml_escape(where.file) << "\" line=\"" << where.line << "\"";
      xml << ">";
      const char* const element = r.interrupted ? "error" : "failure";
      const char* const type = r.interrupted ? "interrupted" : "assert";
      if (r.outcome == Outcome::failed)
        xml << "<" << element << " type=\"" << type << "\" message=\"" << xml_escape(r.message) << "\">"
            << xml_escape(r.message) << "</" << element << ">";
      if (r.outcome == Outcome::ignored) xml << "<skipped message=\"" << xml_escape(r.message) << "\"/>";
      if (!r.output.empty()) xml << "<system-out>" << xml_escape(r.output) << "</system-out>";
      xml << "</testcase>\n";
    }
    // What the run left behind, as its warnings on stderr read.
    if (!s.left_behind.empty()) {
      xml << "<system-err>";
      for (const LeftBehind& item : s.left_behind) xml << xml_escape("warning: " + left_behind_text(item) + "\n");
      xml << "</system-err>\n";
    }
    xml << "</testsuite>\n</testsuites>\n";
    if (out_) {
      *out_ << xml.str();
      out_->flush();
      return;
    }
    if (const std::string error = put_report(path_, xml.str()); !error.empty()) {
      std::fprintf(stderr, "error: writing the JUnit report failed: %s\n", error.c_str());
      file_failed_ = true;
    }
  }

 private:
  std::ostream* out_;
  std::string path_;
  ReportSettings settings_;
  std::vector<CaseResult> results_;
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  bool file_failed_ = false;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(std::ostream& out, ReportSettings settings) {
  return std::make_unique<JunitReporter>(&out, std::string(), std::move(settings));
}

std::unique_ptr<Reporter> make_junit_file_reporter(std::string path, ReportSettings settings) {
  return std::make_unique<JunitReporter>(nullptr, std::move(path), std::move(settings));
}


}  // namespace runner
