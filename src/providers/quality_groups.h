#pragma once
// Channel names and their quality variants: providers list one channel several times in
// different qualities ("News HD", "News FHD", "TR: News 4K UHD"). These rules split a name into
// base name and quality label, rank the labels and group channel rows by base name, best
// quality first. Stateless; the lookup tables are built once and shared by every thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/channel_name.h"

namespace morvanta::providers {

class QualityGroups {
 public:
  // Superscript and modifier letters and digits replaced by plain capitals and digits, every run
  // of white space collapsed to one blank, no white space at either end; none gives "".
  static std::string Normalise(std::optional<std::string_view> name);

  // The base name (with a leading country prefix written "XX| ") and the label of the rightmost
  // quality word or tag; every trailing quality word is removed, the first word never is.
  static ChannelName Split(std::optional<std::string_view> name);

  // 0 for "4K", 1 "FHD", 2 "HD", 3 "SD" (letter case matters); 4 for any other label and none.
  static int Rank(std::optional<std::string_view> label);

  // Sets "base_name" and "quality" (a string or null) from "name" on one row object, or on every
  // object element of an array (other elements are passed over). Existing members are replaced
  // where they stand, missing ones appended; a row without a string "name" gets "" and null.
  static void Fill(nlohmann::ordered_json& rows_or_row);

  // One new entry per base name (compared without regard to letter case), in the order of each
  // name's first row: a copy of the name's best-quality row with "variants" set to one
  // {"stream_id", "quality", "name"} object per row of that name, best quality first (stable).
  // Non-object elements are passed over; the input is not changed.
  static std::vector<nlohmann::ordered_json> Group(const nlohmann::ordered_json& rows);

  // The text of a JSON string; none for any other node and for no node.
  static std::optional<std::string> Text(const nlohmann::ordered_json* node);
};

}  // namespace morvanta::providers
