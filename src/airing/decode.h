#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct SwrContext;

namespace quorvi::airing {

// Converts sound of any FFmpeg sample format, rate and channel count to the 8 kHz mono floats
// the fingerprints are made of. Remakes itself when the input changes.
class MonoResampler {
 public:
  MonoResampler();
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // format: an AVSampleFormat; data: one pointer per plane (one for interleaved formats).
  bool convert(const uint8_t* const* data, int samples, int format, int rate, int channels,
               std::vector<float>& out);
  void drain(std::vector<float>& out);

 private:
  struct Deleter {
    void operator()(SwrContext* s) const;
  };
  std::unique_ptr<SwrContext, Deleter> swr_;
  int format_ = -1, rate_ = 0, channels_ = 0;
};

// Decodes the first sound stream of a file (any format FFmpeg reads; pictures are skipped
// undecoded) into 8 kHz mono, handing it over in blocks. False with the reason in Portuguese.
bool decodeSound(const QString& path, const std::function<void(const float*, int)>& sink,
                 QString* error);

// The whole file at once (pieces of the library: seconds to minutes).
bool decodeSound(const QString& path, std::vector<float>* samples, QString* error);

}  // namespace quorvi::airing
