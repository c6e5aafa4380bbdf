#include "feature_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orlune::host {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "feature files are little-endian float32, read in place");
static_assert(sizeof(float) == 4, "float32");

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E) {
      shown.push_back(c);
    } else {
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return shown;
}

namespace {

constexpr unsigned char kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Generous for any dimension of a block; keeps products far from overflow.
constexpr uint64_t kMaxDimension = uint64_t{1} << 40;

std::string ShapeText(const std::vector<uint64_t>& dims) {
  std::string s = "(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(dims[i]);
  }
  if (dims.size() == 1) s += ",";
  return s + ")";
}

// A cursor over the header text [p, end) that never reads outside it.
class HeaderParser {
 public:
  HeaderParser(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}

  bool AtEnd() const { return p_ == end_; }
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Consume(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    SkipSpace();
    return p_ != end_ && *p_ == static_cast<unsigned char>(c);
  }
  // A quoted Python string without escapes.
  bool String(std::string* out) {
    SkipSpace();
    if (p_ == end_ || (*p_ != '\'' && *p_ != '"')) return false;
    const unsigned char quote = *p_++;
    out->clear();
    while (p_ != end_ && *p_ != quote) {
      // The key and dtype strings end up in error messages, so refusing a newline keeps those on
      // one line.
      if (*p_ == '\\' || *p_ == '\n') return false;
      out->push_back(static_cast<char>(*p_++));
    }
    if (p_ == end_) return false;
    ++p_;
    return true;
  }
  bool Word(const char* word) {
    SkipSpace();
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool Bool(bool* out) {
    if (Word("True")) return *out = true, true;
    // The comma operator makes the result true once the word has matched; a plain `return *out =
    // false` would report a parsed False as a failure.
    if (Word("False")) return *out = false, true;
    return false;
  }
  bool Integer(uint64_t* out) {
    SkipSpace();
    uint64_t v = 0;
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      // v is at most 2^40 before each step, so v * 10 + 9 fits easily in 64 bits. 1099511627776
      // passes and 1099511627777 is refused.
      v = v * 10 + (*p_++ - '0');
      if (v > kMaxDimension) return false;
    }
    if (p_ == start) return false;
    *out = v;
    return true;
  }
  // "(a, b, ...)", "(a,)" or "()".
  bool Tuple(std::vector<uint64_t>* out) {
    out->clear();
    if (!Consume('(')) return false;
    // Looking for ')' on each turn admits both "()" and a trailing comma. In "(50, 838)" the
    // missing comma after 838 leaves the loop, and the final Consume takes the ')'.
    while (!Peek(')')) {
      uint64_t v;
      if (!Integer(&v)) return false;
      out->push_back(v);
      if (out->size() > 32) return false;
      if (!Consume(',')) break;
    }
    return Consume(')');
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

uint32_t ReadLittle(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  // Starts at the highest byte: 0x76 0x00 gives 0x0076, which is 118.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ParseNpy(const unsigned char* data, size_t size, const BlockShape& shape,
              std::vector<float>* out, std::string* error) {
  if (size < 10) {
    *error = "truncated .npy: " + std::to_string(size) + " bytes, no room for a header";
    return false;
  }
  const unsigned major = data[6], minor = data[7];
  if (minor != 0 || major < 1 || major > 3) {
    *error = "unsupported .npy version " + std::to_string(major) + "." + std::to_string(minor) +
             " (1.0, 2.0 and 3.0 are read)";
    return false;
  }
  const size_t prefix = major == 1 ? 10 : 12;
  if (size < prefix) {
    *error = "truncated .npy: the header length is cut off";
    return false;
  }
  const size_t header_length = ReadLittle(data + 8, major == 1 ? 2 : 4);
  if (header_length > size - prefix) {
    *error = "truncated .npy: header of " + std::to_string(header_length) + " bytes, but only " +
             std::to_string(size - prefix) + " follow";
    return false;
  }

  HeaderParser parser(data + prefix, data + prefix + header_length);
  std::string descr;
  bool fortran_order = false;
  std::vector<uint64_t> dims;
  bool have_descr = false, have_order = false, have_shape = false;
  bool well_formed = parser.Consume('{');
  while (well_formed && !parser.Peek('}')) {
    std::string key;
    if (!parser.String(&key) || !parser.Consume(':')) {
      well_formed = false;
      break;
    }
    if (key == "descr" && !have_descr) {
      have_descr = well_formed = parser.String(&descr);
    } else if (key == "fortran_order" && !have_order) {
      have_order = well_formed = parser.Bool(&fortran_order);
    } else if (key == "shape" && !have_shape) {
      have_shape = well_formed = parser.Tuple(&dims);
    } else {
      *error = ".npy header has an unexpected or repeated key '" + Printable(key) + "'";
      return false;
    }
    if (well_formed && !parser.Consume(',')) break;
  }
  well_formed = well_formed && parser.Consume('}');
  parser.SkipSpace();
  if (!well_formed || !parser.AtEnd()) {
    *error = "malformed .npy header";
    return false;
  }
  if (!have_descr || !have_order || !have_shape) {
    *error = ".npy header lacks 'descr', 'fortran_order' or 'shape'";
    return false;
  }
  if (descr != "<f4") {
    *error = "dtype '" + Printable(descr) + "' is not little-endian float32 '<f4'";
    return false;
  }
  if (fortran_order) {
    *error = "array is in Fortran order; a feature block must be C order (row-major)";
    return false;
  }
  const std::vector<uint64_t> expected = {shape.frames, shape.values};
  if (dims != expected) {
    *error = "shape " + ShapeText(dims) + " does not match the block shape " + ShapeText(expected);
    return false;
  }
  const size_t data_offset = prefix + header_length;
  const size_t data_bytes = size - data_offset;
  if (data_bytes != shape.floats() * sizeof(float)) {
    *error = ".npy data holds " + std::to_string(data_bytes) + " bytes; shape " +
             ShapeText(dims) + " needs " + std::to_string(shape.floats() * sizeof(float));
    return false;
  }
  out->resize(shape.floats());
  // An empty block's vector may have no storage, and memcpy must not be given a null pointer.
  if (data_bytes > 0) std::memcpy(out->data(), data + data_offset, data_bytes);
  return true;
}

}  // namespace

bool ParseFeatureBlock(const unsigned char* data, size_t size, const BlockShape& shape,
                       std::vector<float>* out, std::string* error) {
  // The magic decides before the size does, so bytes that start with it are never tried as raw
  // floats.
  if (size >= sizeof kNpyMagic && std::memcmp(data, kNpyMagic, sizeof kNpyMagic) == 0) {
    return ParseNpy(data, size, shape, out, error);
  }
  const size_t expected = shape.floats() * sizeof(float);
  if (size != expected) {
    *error = "raw float32 input holds " + std::to_string(size) + " bytes; the block [" +
             std::to_string(shape.frames) + "][" + std::to_string(shape.values) + "] needs " +
             std::to_string(expected);
    return false;
  }
  out->resize(shape.floats());
  if (size > 0) std::memcpy(out->data(), data, size);
  return true;
}

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An open file descriptor, closed on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ReadFeatureFile(const std::string& path, const BlockShape& shape, std::vector<float>* out,
                     std::string* error, size_t max_bytes) {
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer forever. The
  // type is checked on what was opened, so the file cannot be swapped after the check.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  const auto size = static_cast<size_t>(info.st_size);
  if (size > max_bytes) {
    *error = path + ": " + std::to_string(size) + " bytes, more than any feature block";
    return false;
  }
  std::vector<unsigned char> bytes(size);
  for (size_t done = 0; done < size;) {
    const ssize_t n = read(file.get(), bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + (n == 0 ? ": read failed: the file shrank" : ": read failed");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  std::string reason;
  if (!ParseFeatureBlock(bytes.data(), bytes.size(), shape, out, &reason)) {
    *error = path + ": " + reason;
    return false;
  }
  return true;
}

std::vector<unsigned char> EncodeNpy(const float* data, const BlockShape& shape) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(shape.frames) + ", " + std::to_string(shape.values) + "), }";
  // Magic, version and length take 10 bytes; the header ends in '\n' at a multiple of 64.
  const size_t unpadded = 10 + header.size() + 1;
  // For shape (50, 1024) the text has 63 characters, so unpadded is 74; 54 spaces and the newline
  // make the header 118 and the total 128. The outer % 64 adds nothing when the length already
  // fits.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  std::vector<unsigned char> bytes(kNpyMagic, kNpyMagic + sizeof kNpyMagic);
  bytes.push_back(1);
  bytes.push_back(0);
  // Version 1.0 stores the header length in two bytes, low byte first. Two 20-digit sizes make
  // only 97 characters of text, so the padded length stays far below 65536.
  bytes.push_back(static_cast<unsigned char>(header.size() & 0xFF));
  bytes.push_back(static_cast<unsigned char>(header.size() >> 8));
  bytes.insert(bytes.end(), header.begin(), header.end());
  const auto* raw = reinterpret_cast<const unsigned char*>(data);
  bytes.insert(bytes.end(), raw, raw + shape.floats() * sizeof(float));
  return bytes;
}

bool WriteNpyFile(const std::string& path, const float* data, const BlockShape& shape,
                  std::string* error) {
  // Encoding comes before opening, because "wb" empties an existing file at once.
  const std::vector<unsigned char> bytes = EncodeNpy(data, shape);
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    *error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // fclose flushes buffered bytes, so a full disk may show up only now. release() gives up
  // ownership first, otherwise the deleter would close the stream a second time.
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace orlune::host
