#include "agent/capture/encode.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace qm::capture {

// One compressor and its output buffer; each strip being encoded uses a slot of its own.
struct StripEncoder::Slot {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  unsigned long size = 0;
  std::string error;  // empty when the last encoding worked

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }

  void encode(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height, int quality) {
    error.clear();
    size = 0;
    if (!handle && !(handle = tjInitCompress())) {
      error = tjGetErrorStr2(nullptr);
      return;
    }
    // Room for the worst case, so TurboJPEG never reallocates behind our back.
    unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1) ||
        needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      error = "picture too large for JPEG";
      return;
    }
    if (capacity < needed) {
      if (buffer) tjFree(buffer);
      buffer = tjAlloc(static_cast<int>(needed));
      capacity = buffer ? needed : 0;
      if (!buffer) {
        error = "out of memory for a JPEG buffer";
        return;
      }
    }
    size = capacity;
    if (tjCompress2(handle, rows, static_cast<int>(width), static_cast<int>(width * 3),
                    static_cast<int>(height), TJPF_RGB, &buffer, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
      error = tjGetErrorStr2(handle);
      size = 0;
    }
  }
};

// Runs batches of jobs on a fixed set of threads; the caller waits for each batch.
class StripEncoder::Workers {
 public:
  explicit Workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }  // the threads join as they go

  std::size_t size() const { return threads_.size(); }

  // Calls job(0) .. job(count - 1), spread over the threads, and returns when all are done.
  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    done_ = 0;
    wake_.notify_all();
    finished_.wait(lock, [&] { return done_ == count_; });
    job_ = nullptr;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (job_ && next_ < count_); });
      if (stopping_) return;
      std::size_t index = next_++;
      const auto* job = job_;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (++done_ == count_) finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last, so they join before the state above goes
};

StripEncoder::StripEncoder() = default;
StripEncoder::~StripEncoder() = default;
StripEncoder::StripEncoder(StripEncoder&&) noexcept = default;
StripEncoder& StripEncoder::operator=(StripEncoder&&) noexcept = default;

Result<void> StripEncoder::encode(const Picture& picture, std::span<const StripRange> strips,
                                  std::uint8_t quality, Encoded& out) {
  out.strips.clear();
  out.payload.clear();
  const int q = std::clamp<int>(quality, 1, 100);
  const std::size_t row = std::size_t{picture.width} * 3;
  for (const StripRange& s : strips) {
    if (s.height == 0 || s.y > picture.height || s.height > picture.height - s.y ||
        picture.pixels.size() < std::size_t{picture.height} * row || picture.width == 0)
      return fail("strip doesn't fit the picture");
  }
  while (slots_.size() < std::min(strips.size(), max_parallel_strips))
    slots_.push_back(std::make_unique<Slot>());

  for (std::size_t start = 0; start < strips.size(); start += max_parallel_strips) {
    const std::size_t count = std::min(max_parallel_strips, strips.size() - start);
    const std::size_t wanted = std::min(max_parallel_strips, count);
    if (!workers_ || workers_->size() < wanted) {
      workers_.reset();
      workers_ = std::make_unique<Workers>(wanted);
    }
    // Each job reads only its own rows of the picture and writes only its own slot.
    workers_->run(count, [&](std::size_t i) {
      const StripRange s = strips[start + i];
      slots_[i]->encode(picture.pixels.data() + s.y * row, picture.width, s.height, q);
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (!slots_[i]->error.empty()) return fail(slots_[i]->error);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Slot& slot = *slots_[i];
      if (slot.size > std::numeric_limits<std::uint32_t>::max())
        return fail("number too large to fit in target type");
      const StripRange s = strips[start + i];
      out.strips.push_back({s.y, s.height, static_cast<std::uint32_t>(slot.size)});
      out.payload.insert(out.payload.end(), slot.buffer, slot.buffer + slot.size);
    }
  }
  return {};
}

Result<Encoded> encode(const Picture& picture, std::span<const StripRange> strips,
                       std::uint8_t quality) {
  StripEncoder encoder;
  Encoded out;
  QM_TRY(encoder.encode(picture, strips, quality, out));
  return out;
}

}  // namespace qm::capture
