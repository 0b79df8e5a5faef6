/*
 * Keeps one shared default instance of each record, built on first use and handed out by const
 * reference.
 */
#include "live/remux_records.h"

namespace morvanta::live {

const LiveRewindPlan& LiveRewindPlan::Off() {
  static const LiveRewindPlan off;
  return off;
}

const SessionBuffer& SessionBuffer::None() {
  static const SessionBuffer none;
  return none;
}

const LiveRewindView& LiveRewindView::None() {
  static const LiveRewindView none;
  return none;
}

}  // namespace morvanta::live
