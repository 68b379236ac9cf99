/*
 * Maps an outcome number to the text and icon its message box shows. The numbers have a gap at 1
 * and a negative value, so MessageForOutcome searches the table by value instead of indexing it.
 */
#include "device/outcome.h"

namespace {

struct OutcomeText {
  int outcome;
  OutcomeMessage message;
};

// The system's own texts, spellings included.
constexpr OutcomeText kMessages[] = {
    {Outcome::kWritten, {"The update was completed.", OutcomeIcon::Information}},
    {Outcome::kSocketCreateFailed, {"socket init error", OutcomeIcon::Exclamation}},
    {Outcome::kConnectFailed, {"server connect error", OutcomeIcon::Exclamation}},
    {Outcome::kCommandSendFailed, {"command send error", OutcomeIcon::Exclamation}},
    {Outcome::kDataSendFailed, {"data send error", OutcomeIcon::Exclamation}},
    {Outcome::kNotConfirmed, {"TAVO update error", OutcomeIcon::Exclamation}},
    {Outcome::kReceiveFailed, {"data recive error", OutcomeIcon::Exclamation}},
    {Outcome::kRefused, {"file format error", OutcomeIcon::Exclamation}},
};
// Shown for 1 and for kNothingSent, -1, as neither has an entry above.
constexpr OutcomeMessage kUnknown = {"unknown error", OutcomeIcon::Exclamation};

}  // namespace

OutcomeMessage MessageForOutcome(int outcome) {
  for (const OutcomeText& entry : kMessages)
    if (entry.outcome == outcome) return entry.message;
  return kUnknown;
}
