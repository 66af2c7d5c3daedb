// The process initialisers and the call-back services of the API program.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "CoreTestSupport.h"
#include "basq/JsonService.h"
#include "basq/TranslationService.h"
#include "hgwy/CallbackServices.h"
#include "hgwy/UtilForCS.h"
#include "strxtest/TempDir.h"

using basq::String;
using coretest::json;
namespace fs = std::filesystem;

namespace {

using JsonElement = basq::IJsonService::Element;

// The API program's side, written over nlohmann/json: what its call-backs
// do, so that the bridge's services are tried against a real reader.
std::shared_ptr<JsonElement> fromJson(const json& v) {
  // Fills just the one value field that belongs to the type, so a reader must look at the type
  // first. Numbers lose the difference between integer and fraction: 1 becomes 1.0.
  auto e = std::make_shared<JsonElement>();
  if (v.is_null()) {
    e->type = JsonElement::typeNull;
  } else if (v.is_boolean()) {
    e->type = JsonElement::typeBool;
    e->boolValue = v.get<bool>();
  } else if (v.is_number()) {
    e->type = JsonElement::typeNumber;
    e->numberValue = v.get<double>();
  } else if (v.is_string()) {
    e->type = JsonElement::typeString;
    e->stringValue = String(v.get<std::string>());
  } else if (v.is_array()) {
    e->type = JsonElement::typeArray;
    for (const json& item : v) e->arrayValue.push_back(fromJson(item));
  } else {
    e->type = JsonElement::typeObject;
    for (auto it = v.begin(); it != v.end(); ++it) e->objectValue[String(it.key())] = fromJson(it.value());
  }
  return e;
}

json toJson(const JsonElement& e) {
  switch (e.type) {
    case JsonElement::typeBool: return e.boolValue;
    case JsonElement::typeNumber: return e.numberValue;
    case JsonElement::typeString: return e.stringValue.toUTF8();
    case JsonElement::typeArray: {
      json a = json::array();
      for (const auto& item : e.arrayValue) a.push_back(toJson(*item));
      return a;
    }
    case JsonElement::typeObject: {
      json o = json::object();
      for (const auto& [key, value] : e.objectValue) o[key.toUTF8()] = toJson(*value);
      return o;
    }
    // A null nested in an array or object goes out as JSON null; encodeCallback refuses one at the
    // top before it gets here.
    default: return nullptr;
  }
}

// Returns a zero-terminated heap copy that passes to whoever called the call-back. The extra byte
// is the terminator, copied along from c_str.
char* copyText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Null tells the bridge that the text could not be read; the parser's exception ends here and does
// not travel into the bridge. The text comes with its length, so the string is built from n bytes
// and needs no terminator.
std::shared_ptr<JsonElement>* decodeCallback(const char* utf8, int64_t n) {
  try {
    return hgwy::JsonServiceInitializerForCS::copyElementPtr(fromJson(json::parse(std::string(utf8, size_t(n)))));
  } catch (const std::exception&) {
    return nullptr;
  }
}

char* encodeCallback(const std::shared_ptr<JsonElement>* element) {
  // Null is the failure signal, so neither a missing element nor one of null type can be encoded
  // at the top level.
  if (!*element || (*element)->type == JsonElement::typeNull) return nullptr;
  return copyText(toJson(**element).dump());
}

using XmlElement = hgwy::XmlServiceInitializerForCS::Element;

// A document of one fixed shape stands for the API program's reader; the
// writer prints the tree in a form the test can read.
std::shared_ptr<XmlElement>* parseCallback(const unsigned char* bytes, int64_t n) {
  const std::string text(reinterpret_cast<const char*>(bytes), size_t(n));
  // Text without a plan tag, an empty document included, counts as unreadable.
  if (text.find("<plan") == std::string::npos) return nullptr;
  auto child = std::make_shared<XmlElement>(u"rule", u"*.txt", std::map<String, String>{{u"kind", u"include"}},
                                            std::vector<std::shared_ptr<XmlElement>>{});
  // id is given before b, but the map sorts by key, so b comes first when the attributes are
  // listed.
  auto root = std::make_shared<XmlElement>(u"plan", u"", std::map<String, String>{{u"id", u"p1"}, {u"b", u"2"}},
                                           std::vector<std::shared_ptr<XmlElement>>{child});
  return hgwy::XmlServiceInitializerForCS::copyElementPtr(root);
}

// Walks the tree depth first and writes values without quotes or escapes, so the result is for
// comparing and not for parsing.
std::string print(const XmlElement& e) {
  std::string out = "<" + e.getName().toUTF8();
  for (const auto& [k, v] : e.getAttribs()) out += " " + k.toUTF8() + "=" + v.toUTF8();
  out += ">" + e.getText().toUTF8();
  for (const auto& c : e.getChildren()) out += print(*c);
  return out + "</" + e.getName().toUTF8() + ">";
}

char* writeCallback(const std::shared_ptr<XmlElement>* element) {
  // An element without a name stands for a tree that cannot be written; the test uses one to bring
  // about the write error.
  if ((*element)->getName().isEmpty()) return nullptr;
  return copyText(print(**element));
}

}  // namespace

TEST(CallbackServices, JsonGoesThroughTheProgramsCallbacks) {
  // The service must be installed before get is called. The last line of the test takes it away
  // again, so that later tests do not run over these call-backs.
  hgwy::JsonServiceInitializerForCS::initGlobalService(&decodeCallback, &encodeCallback);
  basq::P<basq::IJsonService> service = basq::IJsonService::get();
  const std::string text = R"({"a":[1,true,null,"\u00e9"],"b":{"c":2.5}})";
  std::shared_ptr<JsonElement> root = service->decodeJson(text);
  ASSERT_EQ(root->type, JsonElement::typeObject);
  EXPECT_EQ(root->objectValue.at(u"a")->arrayValue.size(), 4u);
  EXPECT_EQ(root->objectValue.at(u"a")->arrayValue[3]->stringValue, String(u"\u00e9"));
  // Both texts are parsed before they are compared, because the re-encoded one differs in form: 1
  // comes back as 1.0, which the parser's values hold equal to 1, and the escaped letter is
  // written out.
  EXPECT_EQ(json::parse(service->encodeJson(*root)), json::parse(text));
  EXPECT_EQ(json::parse(hgwy::UtilForCS::parseAndReencodeJsonWithJsonService(text)), json::parse(text));
  EXPECT_EQ(coretest::errorText([&] { service->decodeJson("{broken"); }), "JSON decoding error");
  EXPECT_EQ(coretest::errorText([&] { service->encodeJson(JsonElement()); }), "JSON encoding error");
  basq::IJsonService::set(nullptr);
}

TEST(CallbackServices, XmlTreesConvertBothWaysInOrder) {
  hgwy::XmlServiceInitializerForCS::initGlobalService(&parseCallback, &writeCallback);
  basq::P<basq::IXmlService> service = basq::IXmlService::get();
  const std::string doc = "<plan/>";
  basq::P<basq::CXMLElement> root =
      service->parse(basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(doc.data()), doc.size()));
  EXPECT_EQ(root->getName(), String(u"plan"));
  ASSERT_EQ(root->getAttributes().size(), 2u);
  EXPECT_EQ(root->getAttributes().entries()[0].first, String(u"b")) << "attributes in name order";
  ASSERT_EQ(root->getChildren().size(), 1u);
  EXPECT_EQ(root->getChildren()[0]->getText(), String(u"*.txt"));
  // The buffer starts with other text to show that write replaces what is there and does not
  // append.
  basq::TBuffer<unsigned char> out(reinterpret_cast<const unsigned char*>("old"), 3);
  service->write(*root, out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getUsed()),
            "<plan b=2 id=p1><rule kind=include>*.txt</rule></plan>");
  EXPECT_EQ(hgwy::UtilForCS::parseAndReencodeXmlWithXmlService(doc),
            "<plan b=2 id=p1><rule kind=include>*.txt</rule></plan>");
  EXPECT_EQ(coretest::errorText([&] { service->parse(basq::TBuffer<unsigned char>()); }), "XML parse error");
  EXPECT_EQ(coretest::errorText([&] { service->write(basq::CXMLElement(), out); }), "XML write error");
  // A deep tree converts level by level.
  basq::P<basq::CXMLElement> deep(new basq::CXMLElement(u"d"));
  // addChild gives back the new child, so at steps down once a round. That makes 3000 links below
  // the root, which the loop after the conversion counts again.
  basq::CXMLElement* at = deep.get();
  for (int i = 0; i < 3000; ++i) at = at->addChild(u"d").get();
  std::shared_ptr<XmlElement> converted = XmlElement::fromBasqElement(*deep);
  int depth = 0;
  for (const XmlElement* e = converted.get(); !e->getChildren().empty(); e = e->getChildren()[0].get()) ++depth;
  EXPECT_EQ(depth, 3000);
  basq::IXmlService::set(nullptr);
}

TEST(CallbackServices, TranslationsFallBackToTheTextWithoutItsContext) {
  // A key with a context is the context, the separator #||# and the text, so shortForHardDisk with
  // Disk finds Platte. A key without a separator serves text that has no context.
  hgwy::TranslationServiceInitializerForCS::initTranslations(
      {{u"Disk", u"Datentr\u00e4ger"}, {u"shortForHardDisk#||#Disk", u"Platte"}, {u"Empty", u""}});
  basq::P<basq::ITranslationService> t = basq::ITranslationService::get();
  struct Case {
    String context, text, want;
  } cases[] = {
      {u"", u"Disk", u"Datentr\u00e4ger"},
      {u"shortForHardDisk", u"Disk", u"Platte"},
      {u"hardDiskLabel", u"Disk", u"Disk"},   // the id alone is in the map: the id, untranslated
      {u"", u"ctx#||#Unknown", u"Unknown"},    // no entry: the part after the separator
      {u"", u"Nothing here", u"Nothing here"},
      {u"", u"Empty", u"Empty"},               // an empty translation is none
  };
  for (const Case& c : cases) EXPECT_EQ(t->translate(c.context, c.text), c.want) << c.text.toUTF8();
  basq::ITranslationService::set(nullptr);
}

// The application folder as a copy of the peer program finds it, from
// where it lies.
struct AppFolder : coretest::CoreMachine {
  // Each call runs the search in a new process, because a process settles on one application
  // folder and refuses another later. The overrides are passed on as further arguments, and the
  // peer answers with one line of JSON holding appDir or error.
  json findFrom(const std::string& exeFolder, std::vector<std::string> overrides = {}) {
    fs::create_directories(exeFolder);
    const std::string exe = exeFolder + "/hgwy_core_peer";
    // Overwriting is needed because the test uses one of the folders twice.
    fs::copy_file(coretest::peerProgram(), exe, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv{exe, "appdir"};
    argv.insert(argv.end(), overrides.begin(), overrides.end());
    strxtest::CChildProcess peer(argv);
    const std::string l = peer.line();
    peer.finish();
    // Without an answer the result is a null value, so an appDir check fails plainly instead of
    // the parser throwing on an empty line.
    return l.empty() ? json() : json::parse(l);
  }
};

TEST_F(AppFolder, IsTheFirstOfSixFoldersFromTheExecutableUpThatHoldsSettings) {
  const std::string root = machine.hostFolder("app");
  fs::create_directories(root + "/settings");
  // The executable's own folder counts as the first: x64, bin, app makes three, and 5, 4, 3, 2, 1,
  // app makes six. With one more folder below, app would be the seventh and is not reached.
  EXPECT_EQ(findFrom(root + "/bin/x64")["appDir"], windowsPathOf(root)) << "found at the third test";
  EXPECT_EQ(findFrom(root + "/1/2/3/4/5")["appDir"], windowsPathOf(root)) << "the sixth";
  EXPECT_EQ(findFrom(root + "/1/2/3/4/5/6")["error"], "Unable to find app directory.");
  // An override wins; the same one again is fine, another is refused.
  const std::string other = windowsPathOf(machine.hostFolder("other"));
  // Searching from this folder failed just above, so the answer can only come from the override.
  EXPECT_EQ(findFrom(root + "/1/2/3/4/5/6", {other, other})["appDir"], other);
  // Finding the text at position 0 checks how the message begins, whatever follows it.
  EXPECT_EQ(findFrom(root + "/bin", {"", other})["error"].get<std::string>().rfind(
                "AppConfigInitializer::ensureInitialized was called with overrideAppDir, but AppConfigInitializer was "
                "already initialized with another app dir",
                0),
            0u);
}
