#pragma once
// Extended M3U playlists read into entries lazily: lines are taken as the entries are asked for,
// so a playlist of any size is read from a stream in a buffer of bounded size, without a list of
// all entries or of all lines.
#include <cstddef>
#include <functional>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "providers/m3u_entry.h"

namespace morvanta::providers {

// A line of a read playlist longer than the reader's bound.
class M3uLineTooLong : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Reads entries one by one. Lines end at every "\n" and every "\r" and are trimmed of white space.
// An "#EXTINF" line becomes the pending attributes (dropping whatever was pending); "#EXTM3U",
// other "#" lines and blank lines are skipped; any other line is an address, which makes an entry
// with the pending attributes when there are any and is skipped when there are none. Bytes that
// are not UTF-8 become U+FFFD; one byte-order mark at the very start is skipped.
class M3uReader {
 public:
  // Fills the given buffer with up to its size in bytes; 0 at the end of the input.
  using Source = std::function<std::size_t(std::span<char>)>;

  // Reads `text`, which must outlive the reader.
  explicit M3uReader(std::string_view text);
  // Reads from `source` in chunks as entries are asked for. A line longer than `max_line` bytes
  // (its end not counted) throws M3uLineTooLong as soon as that many bytes of it have come, so
  // the buffer never holds much more than that.
  explicit M3uReader(Source source, std::size_t max_line = std::numeric_limits<std::size_t>::max());

  // The next entry into `entry` (whose memory is reused); false at the end of the playlist.
  bool Next(M3uEntry& entry);

  // The next entry as the two lines that make it, appended to `out` each with "\n" after it: its
  // "#EXTINF" line and its address line, trimmed and made valid UTF-8 as Next reads them. The
  // lines appended for a whole playlist, read again, give the same entries as the playlist
  // (nothing else of it is kept). False at the end of the playlist.
  bool NextLines(std::string& out);

  // Whether a line read so far holds "#EXTM3U" or "#EXTINF" anywhere.
  bool saw_marker() const { return saw_marker_; }

 private:
  bool NextLine(std::string_view& line);
  // The next line that is not blank, without a leading byte-order mark, trimmed, valid UTF-8.
  bool NextTextLine(std::string_view& line);
  bool Fill();

  Source source_;
  std::size_t max_line_ = std::numeric_limits<std::size_t>::max();
  std::string buffer_;
  std::string_view data_;  // unread input: a view of the text, or of buffer_
  bool at_end_ = false;
  bool at_start_ = true;
  bool saw_marker_ = false;
  std::string repaired_;  // a line whose bytes were not all UTF-8, repaired
  M3uAttributes pending_;
  std::string pending_line_;  // NextLines: the "#EXTINF" line that gives attributes, or ""
};

// The entries of one playlist as a lazy sequence: nothing is read before the first entry is asked
// for, and each enumeration (each begin()) starts over from the beginning.
class M3uEntries {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = M3uEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const M3uEntry*;
    using reference = const M3uEntry&;

    Iterator() = default;
    reference operator*() const { return state_->entry; }
    pointer operator->() const { return &state_->entry; }
    Iterator& operator++() {
      Advance();
      return *this;
    }
    void operator++(int) { Advance(); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.state_ == b.state_; }

   private:
    friend class M3uEntries;
    struct State {
      std::unique_ptr<M3uReader> reader;
      M3uEntry entry;
    };
    explicit Iterator(std::unique_ptr<M3uReader> reader);
    void Advance();
    std::shared_ptr<State> state_;
  };

  explicit M3uEntries(std::function<std::unique_ptr<M3uReader>()> open) : open_(std::move(open)) {}
  Iterator begin() const { return Iterator(open_()); }
  Iterator end() const { return Iterator(); }

 private:
  std::function<std::unique_ptr<M3uReader>()> open_;
};

class M3uParser {
 public:
  // The entries of `text`, which must outlive the sequence.
  static M3uEntries Parse(std::string_view text);
  // The entries read from `input` as they are asked for; a new enumeration seeks back to where
  // the stream was when Parse was called (when the stream can seek). `input` must outlive the sequence.
  static M3uEntries Parse(std::istream& input);

  // The attributes of one "#EXTINF" line: every key="value" (key of word characters and "-",
  // lower-cased; value as written, up to the next double quote), a repeated key keeping its last
  // value, and the trimmed text after NameSeparator under "_name" when there is a separator.
  static M3uAttributes ParseExtInf(std::string_view line);

  // Byte offset of the first comma outside double quotes (every double quote flips "inside"); -1
  // when there is none.
  static std::ptrdiff_t NameSeparator(std::string_view line);

  // The playlist text decoding: UTF-8 whatever charset was declared, ill-formed bytes as U+FFFD,
  // a byte-order mark kept. How an uploaded playlist is read.
  static std::string Decode(std::string_view bytes);
};

}  // namespace morvanta::providers
