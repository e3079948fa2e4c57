// The daily usage totals of one account on this installation: the ledger's key, how a finished
// dictation is added, how long days stay and which still have to be sent. No I/O, no clock.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/domain/usage.h"
#include "core/support/error.h"
#include "desktop/infrastructure/usageupload/usageupload.h"

namespace tovami::usageupload {

// SHA-256 of issuer, NUL, subject, NUL, "tovami" as 64 lower-case hex digits; the token is left
// out so that a refreshed token keeps its ledger.
std::string Key(const Session& session);

// The local calendar day of a point in time, YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point at);

// Marks the day of `date` visited and adds the dictation when given; a day that would break its
// limits is refused with ErrPayload and the ledger stays as it was. Prunes days outside the window.
support::Err Record(Ledger& ledger, const std::string& date, const domain::Usage* usage);
support::Err Record(Ledger& ledger, std::chrono::system_clock::time_point at, const domain::Usage* usage);

// Whether `date` stays while `today` is current: the current day and the 30 before it.
bool Keep(const std::string& date, const std::string& today);

// The valid days that differ from their acknowledged copy, in the given order.
std::vector<Day> Pending(const std::vector<Day>& days, const std::map<std::string, Day>& acked);
// The ledger's pending days, oldest first.
std::vector<Day> Pending(const Ledger& ledger);

}  // namespace tovami::usageupload
