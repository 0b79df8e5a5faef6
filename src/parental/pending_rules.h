#pragma once
// The active profile's rules for one request, read in two halves so that the slow one can run
// while the request goes on. Read() reads at once who is active, whether it is a child and
// whether it locked anything (all a caller needs to decide whether the rules restrict anything);
// Start() reads the rest (the locked and rated-out categories, the rated-out items and the items
// filed under those categories) on two worker threads, each on a connection of its own whose
// read began before Start() returned, so the rest is read from the database as it was before
// whatever the caller does next. Get() waits for the workers and gives the rules.
//
// Nothing outlives the object: the workers are asked to stop and waited for when it goes, and a
// stop request on the token given to Read() (the client went away) stops them too.
#include <exception>
#include <memory>
#include <stop_token>

#include "data/database.h"
#include "parental/parental_rules.h"

namespace morvanta::parental {

class PendingRules {
 public:
  // Reads the active profile and whether it locked anything. Database failures reach the caller.
  static PendingRules Read(const data::Database& db, std::stop_token stop = {});

  PendingRules(PendingRules&&) noexcept;
  PendingRules& operator=(PendingRules&&) noexcept;
  ~PendingRules();

  bool IsChild() const;
  // True for a child or when anything is locked: the rules Get() gives say the same.
  bool Restricted() const;

  // Begins reading the rest on the worker threads (on this thread, in Get(), when no thread can
  // be had). Nothing to read for unrestricted rules; a second call does nothing.
  void Start();
  // The rules, after starting the read if Start() was never called and waiting for it. A failure
  // of the read (a database error, a stop request) is thrown here, by this and every later call.
  std::shared_ptr<const ParentalRules> Get();

 private:
  struct State;
  explicit PendingRules(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvanta::parental
