/*
 * Each deleter calls the FFmpeg release function that matches its type, most through the
 * pointer-to-pointer form that also nulls the local copy. unique_ptr calls a deleter only for a
 * non-null pointer, so a failed allocation held here is never passed to a free function. The
 * aliases tie each deleter to its type, and the make and clone helpers return their allocation
 * already owned.
 */
#pragma once

// Owning handles for every FFmpeg and OS resource the engine touches, so no path can leak one.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QString>
#include <memory>

#include "core/uniquefd.h"

namespace quorvi::media {

struct InputFormatDeleter {
  // Used only for contexts opened by avformat_open_input. The close releases the context and the
  // input it opened.
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFormatDeleter {
  void operator()(AVFormatContext* c) const {
    // pb is closed only when the muxer writes a file itself. A format flagged AVFMT_NOFILE has no
    // file of its own here to close.
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct AudioFifoDeleter {
  // This function takes the pointer itself, not its address, unlike most of the deleters here.
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct CodecParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
// A muxer writing through its own AVIOContext (into memory): the buffer and the context are
// ours to free, not a file's to close.
struct CustomIoMuxerDeleter {
  void operator()(AVFormatContext* c) const {
    if (c->pb) {
      // The buffer is read from pb at free time because the context may have replaced the one
      // first handed to it. avio_context_free releases only the context.
      av_freep(&c->pb->buffer);
      avio_context_free(&c->pb);
    }
    avformat_free_context(c);
  }
};

using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using CustomIoMuxerPtr = std::unique_ptr<AVFormatContext, CustomIoMuxerDeleter>;

// Holds null if the allocation fails.
inline FramePtr makeFrame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }
// A new reference to the same buffers: cheap hand-over between threads.
inline FramePtr cloneFrame(const AVFrame* f) { return FramePtr(av_frame_clone(f)); }

inline QString avErrorText(int err) {
  // The buffer is zero-filled so the text stays terminated even if av_strerror writes nothing.
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return QString::fromLocal8Bit(buf);
}

using quorvi::UniqueFd;

}  // namespace quorvi::media
