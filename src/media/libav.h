#pragma once
// The libav entry points this program uses, listed once. The libraries are opened at run time
// (see FFmpegRuntime); every call goes through the table of function pointers declared here, so
// the executable has no link-time dependency on FFmpeg. To use another function, add one line to
// MORVANTA_LIBAV_FUNCTIONS naming the library that exports it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Newer libav names HTTP 429 answers with a code of their own; 5.1 folds them into
// AVERROR_HTTP_OTHER_4XX. SourceAccess gives the newer code back when the answer was a 429.
#ifndef AVERROR_HTTP_TOO_MANY_REQUESTS
#define AVERROR_HTTP_TOO_MANY_REQUESTS FFERRTAG(0xF8, '4', '2', '9')
#endif

namespace morvanta::media {

// The six libraries in the order they are loaded: each one after those it depends on.
enum class LibAvLibrary : int { avutil, swresample, avcodec, avformat, swscale, avfilter };
inline constexpr int kLibAvLibraryCount = 6;

// X(library, function): every libav function the program calls.
#define MORVANTA_LIBAV_FUNCTIONS(X)       \
  X(avutil, avutil_version)               \
  X(avutil, av_version_info)              \
  X(avutil, av_log_set_level)             \
  X(avutil, av_log_set_callback)          \
  X(avutil, av_log_format_line2)          \
  X(avutil, av_strerror)                  \
  X(avutil, av_dict_set)                  \
  X(avutil, av_dict_get)                  \
  X(avutil, av_dict_free)                 \
  X(avutil, av_frame_alloc)               \
  X(avutil, av_frame_free)                \
  X(avutil, av_get_media_type_string)     \
  X(avutil, av_pix_fmt_desc_get)          \
  X(avutil, av_dict_copy)                 \
  X(avutil, av_rescale_q)                 \
  X(avutil, av_mallocz)                   \
  X(swresample, swresample_version)       \
  X(avcodec, avcodec_version)             \
  X(avcodec, av_packet_alloc)             \
  X(avcodec, av_packet_free)              \
  X(avcodec, avcodec_descriptor_get)      \
  X(avcodec, avcodec_profile_name)        \
  X(avcodec, avcodec_send_packet)         \
  X(avcodec, avcodec_receive_frame)       \
  X(avcodec, avcodec_send_frame)          \
  X(avcodec, avcodec_receive_packet)      \
  X(avcodec, av_bsf_get_by_name)          \
  X(avcodec, av_bsf_alloc)                \
  X(avcodec, av_bsf_init)                 \
  X(avcodec, av_bsf_free)                 \
  X(avcodec, av_bsf_send_packet)          \
  X(avcodec, av_bsf_receive_packet)       \
  X(avcodec, av_packet_unref)             \
  X(avcodec, av_packet_rescale_ts)        \
  X(avcodec, av_new_packet)               \
  X(avcodec, av_shrink_packet)            \
  X(avcodec, avcodec_get_name)            \
  X(avcodec, avcodec_parameters_copy)     \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_parameters_from_context) \
  X(avcodec, avcodec_find_decoder)        \
  X(avcodec, avcodec_find_encoder)        \
  X(avcodec, avcodec_find_encoder_by_name) \
  X(avcodec, avcodec_alloc_context3)      \
  X(avcodec, avcodec_free_context)        \
  X(avcodec, avcodec_open2)               \
  X(avcodec, avcodec_decode_subtitle2)    \
  X(avcodec, avcodec_encode_subtitle)     \
  X(avcodec, avsubtitle_free)             \
  X(avformat, avformat_version)           \
  X(avformat, avformat_alloc_context)     \
  X(avformat, avformat_open_input)        \
  X(avformat, avformat_close_input)       \
  X(avformat, avformat_find_stream_info)  \
  X(avformat, av_find_best_stream)        \
  X(avformat, avformat_alloc_output_context2) \
  X(avformat, avformat_free_context)      \
  X(avformat, avio_open)                  \
  X(avformat, avio_closep)                \
  X(avformat, avformat_new_stream)        \
  X(avformat, avformat_write_header)      \
  X(avformat, av_write_trailer)           \
  X(avformat, av_read_frame)              \
  X(avformat, av_interleaved_write_frame) \
  X(avformat, avformat_seek_file)         \
  X(swscale, swscale_version)             \
  X(swscale, sws_getContext)              \
  X(swscale, sws_freeContext)             \
  X(swscale, sws_scale)                   \
  X(avfilter, avfilter_version)           \
  /* filter graphs and hardware devices */ \
  X(avutil, av_opt_set)                   \
  X(avutil, av_opt_get)                   \
  X(avutil, av_opt_set_bin)               \
  X(avutil, av_strdup)                    \
  X(avutil, av_buffer_ref)                \
  X(avutil, av_buffer_unref)              \
  X(avutil, av_get_sample_fmt_name)       \
  X(avutil, av_hwdevice_find_type_by_name) \
  X(avutil, av_hwdevice_ctx_create)       \
  X(avfilter, avfilter_graph_alloc)       \
  X(avfilter, avfilter_graph_free)        \
  X(avfilter, avfilter_get_by_name)       \
  X(avfilter, avfilter_graph_create_filter) \
  X(avfilter, avfilter_graph_alloc_filter) \
  X(avfilter, avfilter_init_dict)         \
  X(avfilter, avfilter_inout_alloc)       \
  X(avfilter, avfilter_inout_free)        \
  X(avfilter, avfilter_graph_parse_ptr)   \
  X(avfilter, avfilter_graph_config)      \
  X(avfilter, av_buffersink_set_frame_size) \
  X(avfilter, av_buffersink_get_frame)    \
  X(avfilter, av_buffersink_get_time_base) \
  X(avfilter, av_buffersink_get_frame_rate) \
  X(avfilter, av_buffersink_get_w)        \
  X(avfilter, av_buffersink_get_h)        \
  X(avfilter, av_buffersink_get_hw_frames_ctx) \
  X(avfilter, av_buffersrc_add_frame_flags) \
  X(avutil, av_frame_get_buffer)          \
  X(avutil, av_frame_unref)               \
  X(avutil, av_channel_layout_default)    \
  X(avutil, av_channel_layout_describe)   \
  X(avutil, av_channel_layout_copy)       \
  X(avutil, av_channel_layout_uninit)     \
  /* the transcode run */                 \
  X(avutil, av_opt_set_int)               \
  X(avformat, av_guess_frame_rate)        \
  /* text files of the WebVTT rendition */ \
  X(avformat, avio_open_dyn_buf)          \
  X(avformat, avio_close_dyn_buf)         \
  X(avutil, av_free)

// The resolved entry points; filled once by FFmpegRuntime, read-only afterwards.
struct LibAv {
#define MORVANTA_LIBAV_POINTER(library, name) decltype(&::name) name = nullptr;
  MORVANTA_LIBAV_FUNCTIONS(MORVANTA_LIBAV_POINTER)
#undef MORVANTA_LIBAV_POINTER
};

}  // namespace morvanta::media
