#include "data/DatabaseGate.h"

#include <algorithm>
#include <vector>

#include "pg/EDatabaseError.h"

namespace data {

namespace {

pg::EDatabaseError Busy(const std::string& database) {
  return pg::EDatabaseError(
      "データベース「" + database +
          "」は応答を待つ要求で混み合っています。しばらくしてからもう一度試してください。",
      pg::EDatabaseError::Stage::Busy);
}

// Waits until notified or until `deadline`; false when the deadline has come. The wait itself is on the
// system clock, whose waits the thread checker follows (pthread_cond_timedwait), in slices of a second at
// most, so that a step of that clock costs no more than that.
bool WaitUntil(rtl::ConditionVariable& changed, rtl::MutexLock& lock,
               DatabaseGate::Clock::time_point deadline) {
  const auto left = deadline - DatabaseGate::Clock::now();
  if (left <= DatabaseGate::Clock::duration::zero()) return false;
  const auto slice = std::min<DatabaseGate::Clock::duration>(left, std::chrono::seconds(1));
  changed.WaitUntil(lock, std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(slice));
  return true;
}

}  // namespace

// One request's place.
struct DatabaseGate::Place {
  enum class State {
    Waiting,       // in line
    Sent,          // its run is at the connection, and another request reads the answers
    Answered,      // its run holds its rows or its failure
    AtConnection,  // handed the connection, or the reading of the answers: it serves now
    GaveUp,        // it left at its deadline while its run was at the connection
  };

  explicit Place(const std::shared_ptr<pg::QueryRun>& queryRun)
      : run(queryRun), giveUpAt(queryRun->Deadline) {}

  const std::shared_ptr<pg::QueryRun> run;
  State state = State::Waiting;
  bool wasSent = false;  // its run went to the connection at least once
  // When it stops waiting in line: its deadline, or earlier when the line was long.
  Clock::time_point giveUpAt;
  rtl::ConditionVariable changed;
};

void DatabaseGate::Run(const std::shared_ptr<pg::QueryRun>& run, const std::string& database) {
  const auto own = std::make_shared<Place>(run);
  rtl::MutexLock lock(mutex_);
  if (held_) {
    if (!WaitInLine(own, lock, database)) return;
  } else {
    held_ = true;
    own->state = Place::State::AtConnection;
  }
  // At the connection: sends the own run with all those waiting and reads the answers, until the own run is
  // answered or its deadline has come; then hands over. The mutex is let go for each send and read.
  Places woken;
  std::exception_ptr leaving;  // why this request leaves without an answer
  try {
    while (!own->run->Finished()) {
      const Clock::time_point deadline = own->run->Deadline;
      if (Clock::now() >= deadline) {
        leaving = own->wasSent
                      ? std::make_exception_ptr(pg::EDatabaseError(connection_.TimeoutMessage(false)))
                      : std::make_exception_ptr(Busy(database));
        if (own->wasSent) own->state = Place::State::GaveUp;
        break;
      }
      if (!connection_.Awaiting()) {
        // The own run and all those waiting whose patience lasts go at once.
        Places batch{own};
        std::vector<pg::QueryRun*> runs{own->run.get()};
        const Clock::time_point now = Clock::now();
        for (const auto& place : line_)
          if (place->giveUpAt > now) {
            batch.push_back(place);
            runs.push_back(place->run.get());
          }
        std::erase_if(line_, [&](const auto& place) { return place->giveUpAt > now; });
        if (sent_.empty()) atServerSince_ = now;
        sent_.reserve(sent_.size() + batch.size());
        for (const auto& place : batch) {
          if (place != own) place->state = Place::State::Sent;
          place->wasSent = true;
          sent_.push_back(place);
        }
        sentAt_ = now;
        lock.Unlock();
        connection_.Send(runs, deadline);
      } else {
        lock.Unlock();
        connection_.AwaitAnswer(deadline);
      }
      lock.Lock();
      Settle(woken);
      // The places answered are woken with the mutex let go meanwhile.
      if (!woken.empty()) {
        lock.Unlock();
        for (const auto& place : woken) place->changed.NotifyOne();
        lock.Lock();
        woken.clear();
      }
    }
  } catch (...) {  // out of memory on the way: this request fails, the line goes on
    if (!lock.Holds()) lock.Lock();
    leaving = std::current_exception();
    if (own->wasSent) own->state = Place::State::GaveUp;
  }
  HandOver(woken);
  lock.Unlock();
  for (const auto& place : woken) place->changed.NotifyOne();
  if (leaving) std::rethrow_exception(leaving);
}

bool DatabaseGate::WaitInLine(const std::shared_ptr<Place>& own, rtl::MutexLock& lock,
                              const std::string& database) {
  Place& place = *own;
  if (line_.size() >= std::size_t(kMaxWaiting)) {
    if (Clock::now() - sentAt_ >= kStalledAfter) throw Busy(database);
    place.giveUpAt = std::min(place.giveUpAt, Clock::now() + kStalledAfter);
  }
  line_.push_back(own);
  for (;;) {
    switch (place.state) {
      case Place::State::Waiting:
        if (!WaitUntil(place.changed, lock, place.giveUpAt) && place.state == Place::State::Waiting) {
          line_.erase(std::find(line_.begin(), line_.end(), own));
          // One sent before and back in line after the connection was lost has waited for its answer.
          if (place.wasSent) throw pg::EDatabaseError(connection_.TimeoutMessage(false));
          throw Busy(database);
        }
        break;
      case Place::State::Sent:
        // Another request reads the answers and wakes it; at its deadline it leaves, and its run stays with
        // the connection, which goes on for the others or gives the statement up.
        if (!WaitUntil(place.changed, lock, place.run->Deadline) && place.state == Place::State::Sent) {
          place.state = Place::State::GaveUp;
          throw pg::EDatabaseError(connection_.TimeoutMessage(false));
        }
        break;
      case Place::State::Answered:
        return false;
      case Place::State::AtConnection:
        return true;
      case Place::State::GaveUp:
        break;  // only the request itself sets it, as it leaves
    }
  }
}

void DatabaseGate::Settle(Places& woken) {
  const bool awaiting = connection_.Awaiting();
  auto front = line_.begin();
  std::erase_if(sent_, [&](const std::shared_ptr<Place>& place) REQUIRES(mutex_) {
    if (place->run->Finished()) {
      if (place->state == Place::State::Sent) {
        place->state = Place::State::Answered;
        woken.push_back(place);
      }
      return true;
    }
    if (awaiting) return false;
    // Left unfinished: back to the front of the line, in their order; the one at the connection sends its
    // own again.
    if (place->state == Place::State::Sent) {
      place->state = Place::State::Waiting;
      place->giveUpAt = place->run->Deadline;
      front = line_.insert(front, place) + 1;
    }
    return true;
  });
  if (sent_.empty()) atServerSince_.reset();
}

void DatabaseGate::HandOver(Places& woken) {
  const Clock::time_point now = Clock::now();
  if (connection_.Awaiting()) {
    const auto reader = std::find_if(sent_.begin(), sent_.end(), [&](const std::shared_ptr<Place>& place) {
      return place->state == Place::State::Sent && place->run->Deadline > now;
    });
    if (reader != sent_.end()) {
      (*reader)->state = Place::State::AtConnection;
      woken.push_back(*reader);
      return;
    }
    // Nobody waits for what the connection still awaits: closing it cancels that.
    connection_.Close();
    Settle(woken);
  }
  const auto next = std::find_if(line_.begin(), line_.end(),
                                 [&](const std::shared_ptr<Place>& place) { return place->giveUpAt > now; });
  if (next == line_.end()) {
    held_ = false;
    freed_.NotifyAll();
    return;
  }
  (*next)->state = Place::State::AtConnection;
  woken.push_back(*next);
  line_.erase(next);
}

DatabaseGate::Activity DatabaseGate::Now() {
  rtl::MutexLock lock(mutex_);
  return {atServerSince_, line_.size()};
}

void DatabaseGate::lock() {
  rtl::MutexLock lock(mutex_);
  freed_.Wait(lock, [&]() REQUIRES(mutex_) { return !held_; });
  held_ = true;
  // Start-up connects while it holds the connection: that counts as waiting for the server.
  atServerSince_ = Clock::now();
}

bool DatabaseGate::try_lock() {
  rtl::MutexLock lock(mutex_);
  if (held_) return false;
  held_ = true;
  atServerSince_ = Clock::now();
  return true;
}

void DatabaseGate::unlock() {
  rtl::MutexLock lock(mutex_);
  atServerSince_.reset();
  Places woken;
  HandOver(woken);
  lock.Unlock();
  for (const auto& place : woken) place->changed.NotifyOne();
}

}  // namespace data
