/*
 * Supplies, for each kind of skinned control, a wx base class together with a state enumeration,
 * its size and a mapping from state to text. The skin template takes one of these classes as its
 * parameter and uses the three as array index, array length and key prefix, so they must agree.
 */
#pragma once
// The wx classes under the skinned controls, each with its visual states
// and their names (the state prefixes of skin files).

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/radiobut.h>

#include "basq/String.h"

namespace paneli {

class CSlickButtonIntermediate : public wxBitmapButtonBase {
 public:
  enum State { StateNormal = 0, StateHover = 1, StateDisabled = 2 };
  static constexpr int kStateCount = 3;
  // basq::CInvalidArgError for a value outside the enumeration.
  static basq::String getStateName(State state);
};

class CSlickCheckBoxIntermediate : public wxCheckBox {
 public:
  // The value is twice the look plus one if checked: 3 is 2 * 1 + 1, hover and checked.
  enum State {
    StateUncheckedNormal = 0,
    StateCheckedNormal = 1,
    StateUncheckedHover = 2,
    StateCheckedHover = 3,
    StateUncheckedDisabled = 4,
    StateCheckedDisabled = 5,
  };
  // One more than the highest value, since the states run from 0 without gaps.
  static constexpr int kStateCount = 6;
  static basq::String getStateName(State state);
};

class CSlickRadioButtonIntermediate : public wxRadioButton {
 public:
  enum State {
    StateUnselectedNormal = 0,
    StateSelectedNormal = 1,
    StateUnselectedHover = 2,
    StateSelectedHover = 3,
    StateUnselectedDisabled = 4,
    StateSelectedDisabled = 5,
  };
  static constexpr int kStateCount = 6;
  static basq::String getStateName(State state);
};

class CSlickOverlayIntermediate : public wxFrame {
 public:
  enum State { StateNormal = 0 };
  static constexpr int kStateCount = 1;
  static basq::String getStateName(State state);
};

class CSlickNonOverlayIntermediate : public wxPanel {
 public:
  using State = CSlickOverlayIntermediate::State;
  static constexpr int kStateCount = 1;
  static basq::String getStateName(State state);

 private:
  // Lets wx create the class by name, which needs a default constructor.
  wxDECLARE_DYNAMIC_CLASS(CSlickNonOverlayIntermediate);
};

}  // namespace paneli
