/*
 * Turns a failed connection attempt into an error with a readable text. Some statuses get fixed
 * texts of their own, and SignedOut carries a kind, so that callers can tell it from the rest
 * without comparing text.
 */
#include <boost/beast/http/status.hpp>

#include "client/relay/relay.hpp"

namespace qm::relay {
namespace {

// The registered statuses; Beast also names some that no standard does.
bool registered(unsigned s) {
  return (s >= 100 && s <= 103) || (s >= 200 && s <= 208) || s == 226 ||
         (s >= 300 && s <= 308 && s != 306) || (s >= 400 && s <= 418) || (s >= 421 && s <= 426) ||
         s == 428 || s == 429 || s == 431 || s == 451 || (s >= 500 && s <= 508) || s == 510 ||
         s == 511;
}

}  // namespace

Error SignedOut::error() {
  return Error(std::string(TEXT), KIND);
}

bool SignedOut::matches(const Error& error) {
  return error.is(KIND);
}

Error relay_error_message(const ConnectFailure& failure) {
  // Without a status there was no refusal from the relay, so the cause goes under the offline
  // text.
  if (!failure.status) return Error(std::string(OFFLINE_TEXT), fail(failure.cause));
  const unsigned status = *failure.status;
  if (status == 401) return SignedOut::error();
  if (status == 404) return fail(std::string(NO_SUCH_COMPUTER_TEXT));
  if (status == 429) return fail(std::string(TOO_MANY_TEXT));
  namespace http = boost::beast::http;
  // 503 gives "Service Unavailable"; 299 is not registered and gets the fallback.
  const std::string reason =
      !registered(status) || http::int_to_status(status) == http::status::unknown
          ? std::string("<unknown status code>")
          : std::string(http::obsolete_reason(http::int_to_status(status)));
  return fail("The connection service answered " + std::to_string(status) + " " + reason +
              ". Try again later");
}

}  // namespace qm::relay
