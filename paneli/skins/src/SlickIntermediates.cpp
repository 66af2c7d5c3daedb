/*
 * Turns the state numbers of the five skinned control kinds into text names. Each getStateName
 * passes its own table to one shared lookup, which rejects a number outside that table. The
 * position in a table is the state's number, so a new state has to be added to the enumeration and
 * the table at the same place.
 */
#include "paneli/SlickIntermediates.h"

#include "basq/Error.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickNonOverlayIntermediate, wxPanel);
namespace paneli {


namespace {

template <size_t N>
basq::String stateName(const char* const (&names)[N], int state, const char* location) {
  // The sign is tested before the cast, which would turn -1 into a huge size. With three names, 2
  // is the last accepted state and 3 throws.
  if (state < 0 || static_cast<size_t>(state) >= N)
    throw basq::CInvalidArgError(location, "Invalid state value: " + basq::toString(state));
  return names[state];
}

}  // namespace

basq::String CSlickButtonIntermediate::getStateName(State state) {
  static const char* const kNames[] = {"normal", "hover", "disabled"};
  return stateName(kNames, state, "CSlickButtonIntermediate::getStateName");
}

basq::String CSlickCheckBoxIntermediate::getStateName(State state) {
  // Unchecked and checked alternate, so checkedHover is entry 3.
  static const char* const kNames[] = {"uncheckedNormal",   "checkedNormal",     "uncheckedHover",
                                       "checkedHover",      "uncheckedDisabled", "checkedDisabled"};
  return stateName(kNames, state, "CSlickCheckBoxIntermediate::getStateName");
}

basq::String CSlickRadioButtonIntermediate::getStateName(State state) {
  static const char* const kNames[] = {"unselectedNormal",   "selectedNormal",     "unselectedHover",
                                       "selectedHover",      "unselectedDisabled", "selectedDisabled"};
  return stateName(kNames, state, "CSlickRadioButtonIntermediate::getStateName");
}

basq::String CSlickOverlayIntermediate::getStateName(State state) {
  static const char* const kNames[] = {"normal"};
  return stateName(kNames, state, "CSlickOverlayIntermediate::getStateName");
}

basq::String CSlickNonOverlayIntermediate::getStateName(State state) {
  static const char* const kNames[] = {"normal"};
  return stateName(kNames, state, "CSlickNonOverlayIntermediate::getStateName");
}

}  // namespace paneli
