// Base64 as stored in settings, descriptors and encrypted names; what
// decodes must encode back to the same bytes.

#include <cstdlib>

#include "../FuzzSupport.h"
#include "reliq/Base64.h"

// Runs two checks on each input. First the bytes are taken as Base64 text, and whatever they
// decode to is encoded under the four combinations of the two flags, each of which must decode to
// the same bytes. Then the input is taken as raw bytes and sent through encoding and decoding
// once. A mismatch aborts, while text the decoder refuses ends just the first check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  strxfuzz::tolerate([&] {
    basq::TBuffer<unsigned char> out;
    reliq::base64Decode(text, out);
    for (bool breaks : {false, true})
      for (bool pad : {false, true}) {
        basq::TBuffer<unsigned char> again;
        reliq::base64Decode(reliq::base64Encode(out.getData(), out.getUsed(), breaks, pad), again);
        if (!(again == out)) std::abort();
      }
  });
  // Runs outside tolerate(): plain bytes can always be encoded, so an exception counts as a
  // failure here.
  basq::TBuffer<unsigned char> raw(data, size);
  basq::TBuffer<unsigned char> back;
  reliq::base64Decode(reliq::base64Encode(raw.getData(), raw.getUsed(), true, false), back);
  if (!(back == raw)) std::abort();
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string bytes = "\x00\x01\xfe\xff stored bytes of a setting";
  for (bool breaks : {false, true})
    for (bool omitPad : {false, true}) {
      const std::string text = reliq::base64Encode(bytes.data(), bytes.size(), breaks, omitPad).toUTF8();
      // The flags give the names ours-00 to ours-11, as std::to_string turns a bool into 0 or 1.
      put(("ours-" + std::to_string(breaks) + std::to_string(omitPad)).c_str(), text.data(), text.size());
    }
}
