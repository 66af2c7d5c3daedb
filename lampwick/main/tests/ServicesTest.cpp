// The bridge's call-back services: JSON and XML through the services the
// bridge builds around them, checked against golden files and xmllint, and
// the translation catalogues, checked against catalogues msgfmt made.

#include <gtest/gtest.h>

#include <filesystem>

#include "basq/JsonService.h"
#include "basq/TranslationService.h"
#include "basq/XMLElement.h"
#include "lampwick/FileUtil.h"
#include "lampwick/Services.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace LampwickLib::Services;
using Element = JsonService::Element;

std::shared_ptr<Element> decode(const std::string& text) {
  std::unique_ptr<std::shared_ptr<Element>> holder(JsonService::DecodeJsonCallback(text.data(), int64_t(text.size())));
  return holder ? *holder : nullptr;
}

std::string encode(const std::shared_ptr<Element>& e) {
  std::unique_ptr<char[]> text(JsonService::EncodeJsonCallback(&e));
  return text ? std::string(text.get()) : std::string("<none>");
}

TEST(JsonCallbacks, DecodeAsStrictJson) {
  EXPECT_EQ(decode(R"({"a": 1, "a": 2})")->objectValue.at(u"a")->numberValue, 2);
  const auto doc = decode(R"([null, true, 1.5, "t\u00e9", {"k": []}])");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->type, Element::typeArray);
  EXPECT_EQ(doc->arrayValue[0]->type, Element::typeNull);
  EXPECT_TRUE(doc->arrayValue[1]->boolValue);
  EXPECT_EQ(doc->arrayValue[2]->numberValue, 1.5);
  EXPECT_EQ(doc->arrayValue[3]->stringValue, basq::String(u"t\u00e9"));
  EXPECT_EQ(doc->arrayValue[4]->objectValue.at(u"k")->type, Element::typeArray);
  for (const std::string& bad : {std::string(400, '9'), std::string("[1,]"), std::string("// c\n1"),
                                 std::string("{'a':1}"), std::string(65, '[') + std::string(65, ']'), std::string()})
    EXPECT_FALSE(decode(bad)) << bad.substr(0, 20);
  EXPECT_TRUE(decode(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonCallbacks, EncodeIndentedAndEscapedAgainstGolden) {
  auto number = std::make_shared<Element>();
  number->type = Element::typeNumber;
  number->numberValue = 3;
  EXPECT_EQ(encode(number), "3");
  number->numberValue = 0.1;
  EXPECT_EQ(encode(number), "0.1");
  auto text = std::make_shared<Element>();
  text->type = Element::typeString;
  text->stringValue = "a \"b\" <c>";
  EXPECT_EQ(encode(text), "a \"b\" <c>");  // a root string is its bare text
  auto null = std::make_shared<Element>();
  EXPECT_EQ(encode(null), "<none>");
  number->numberValue = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode(number), "<none>");

  const auto doc = decode(strxtest::readFile("main/tests/golden/encode-in.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(encode(doc), strxtest::readFile("main/tests/golden/encode-out.json"));
  // What we write reads back the same.
  EXPECT_EQ(encode(decode(encode(doc))), encode(doc));
}

TEST(JsonCallbacks, InstalledServiceRaisesTheBridgesErrors) {
  JsonService::Init();
  auto service = basq::IJsonService::get();
  EXPECT_EQ(service->decodeJson("{\"x\": [1]}")->objectValue.at(u"x")->arrayValue.size(), 1u);
  try {
    service->decodeJson("[");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "JSON decoding error");
  }
}

std::shared_ptr<XmlService::Element> readXml(const std::string& bytes) {
  std::unique_ptr<std::shared_ptr<XmlService::Element>> holder(XmlService::ReadCallback(
      reinterpret_cast<const unsigned char*>(bytes.data()), int64_t(bytes.size())));
  return holder ? *holder : nullptr;
}

std::string writeXml(const std::shared_ptr<XmlService::Element>& e) {
  std::unique_ptr<char[]> text(XmlService::WriteCallback(&e));
  return text ? std::string(text.get()) : std::string("<none>");
}

TEST(XmlCallbacks, ReadLocalNamesTextAndNoExternals) {
  const auto root = readXml(
      "<?xml version=\"1.0\"?>\n<p:plan xmlns:p=\"urn:x\" p:id=\"7\" name=\"n\">\n  <item>a<![CDATA[<b>]]>c</item>\n"
      "  <!-- note -->\n  <empty/>\n</p:plan>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->getName(), basq::String("plan"));
  EXPECT_EQ(root->getAttribs().at("id"), basq::String("7"));
  EXPECT_EQ(root->getText(), basq::String(""));
  ASSERT_EQ(root->getChildren().size(), 2u);
  EXPECT_EQ(root->getChildren()[0]->getText(), basq::String("a<b>c"));
  // No document type, so no entity of one, is read.
  EXPECT_FALSE(readXml("<?xml version=\"1.0\"?><!-- only a comment -->"));
  const auto external = readXml(
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>");
  EXPECT_TRUE(!external || external->getText().toUTF8().find("root:") == std::string::npos);
  // Nested as deep as the engine's loader reads, and deeper.
  const auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += i + 1 == depth ? "<a>text" : "<a>";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  EXPECT_TRUE(readXml(nested(256)));
  for (size_t depth : {size_t(257), size_t(100000), size_t(1000000)}) EXPECT_FALSE(readXml(nested(depth))) << depth;
  // UTF-16 by its byte-order mark.
  EXPECT_EQ(readXml(std::string("\xFF\xFE<\0r\0/\0>\0", 10))->getName(), basq::String("r"));

  XmlService::Init();
  try {
    basq::IXmlService::get()->parse(basq::TBuffer<unsigned char>());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "XML parse error");
  }
}

TEST(XmlCallbacks, WriteTextFirstIndentedAgainstXmllint) {
  using X = XmlService::Element;
  using Attributes = std::map<basq::String, basq::String>;
  using Children = std::vector<std::shared_ptr<X>>;
  auto leaf = std::make_shared<X>("leaf", "", std::map<basq::String, basq::String>{{"z", "1"}, {"a", "<&\">"}},
                                  std::vector<std::shared_ptr<X>>{});
  auto root = std::make_shared<X>("root", "text & more", std::map<basq::String, basq::String>{},
                                  std::vector<std::shared_ptr<X>>{leaf, std::make_shared<X>("other", "x", Attributes{}, Children{})});
  const std::string written = writeXml(root);
  EXPECT_EQ(written, strxtest::readFile("main/tests/golden/write-out.xml")) << written;
  strxtest::TempDir dir;
  const std::string file = (dir.path() / "w.xml").string();
  strxtest::writeFile(file, written);
  EXPECT_EQ(strxtest::mustRunTool("xmllint --noout " + strxtest::shellQuote(file) + " 2>&1"), "");
  // Read back: text before children, attributes by name.
  const auto back = readXml(written);
  EXPECT_EQ(back->getChildren()[0]->getAttribs().at("a"), basq::String("<&\">"));
  EXPECT_EQ(writeXml(std::make_shared<X>("bad name", "", std::map<basq::String, basq::String>{},
                                         std::vector<std::shared_ptr<X>>{})),
            "<none>");
}

class TranslationsTest : public ::testing::Test {
 protected:
  // A catalogue compiled by msgfmt (binary) or kept as text.
  void catalogue(const std::string& lang, const std::string& base, const std::string& po, bool binary) {
    const fs::path folder = m_dir.path() / "lang" / lang;
    fs::create_directories(folder);
    const std::string text = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + po;
    if (!binary) {
      strxtest::writeFile((folder / (base + ".po")).string(), text);
      return;
    }
    const std::string source = (m_dir.path() / "source.po").string();
    strxtest::writeFile(source, text);
    strxtest::mustRunTool("msgfmt -o " + strxtest::shellQuote((folder / (base + ".mo")).string()) + " " +
                          strxtest::shellQuote(source));
  }
  std::map<std::string, std::string> load(const std::string& langId, std::optional<std::string>& matched) {
    return TranslationLoader::LoadTranslations(m_dir.path().string(), langId, matched);
  }
  strxtest::TempDir m_dir;
};

TEST_F(TranslationsTest, SearchOrderOfTheLanguageFolders) {
  const std::string root = (m_dir.path() / "lang").string();
  struct Case {
    const char* langId;
    std::vector<std::string> order;
  } cases[] = {{"de-AT", {"de_AT", "de", "de_DE", "en", "en_US"}},
               {"de", {"de", "de_DE", "en", "en_US"}},
               {"zh-TW", {"zh_TW", "zh", "zh_CN", "en", "en_US"}}};
  for (const Case& c : cases) {
    fs::remove_all(root);
    // Each folder in turn is the first that exists.
    for (auto it = c.order.rbegin(); it != c.order.rend(); ++it) {
      fs::create_directories(root + "/" + *it);
      strxtest::writeFile(root + "/" + *it + "/hingeway.po", "");
      std::optional<std::string> matched;
      const auto file = TranslationLoader::FindLangFile(root, c.langId, {"hingeway.po", "hingeway.mo"}, matched);
      ASSERT_TRUE(file) << c.langId;
      EXPECT_EQ(*file, root + "/" + *it + "/hingeway.po") << c.langId;
    }
  }
  EXPECT_EQ(TranslationLoader::GetDefaultLocaleIdForLang("nb"), "nb-NO");
  EXPECT_EQ(TranslationLoader::GetDefaultLocaleIdForLang("fr"), "fr-FR");
  EXPECT_EQ(TranslationLoader::GetDefaultLocaleIdForLang("fil"), "fil-FIL");
}

TEST_F(TranslationsTest, CataloguesOfBothFormsAndTheLaterWins) {
  catalogue("de", "hingeway", "msgid \"Open\"\nmsgstr \"\xc3\x96" "ffnen\"\n\nmsgid \"Close\"\nmsgstr \"Schlie\xc3\x9f" "en\"\n\n"
                              "msgctxt \"menu\"\nmsgid \"File\"\nmsgstr \"Datei\"\n\nmsgid \"Untranslated\"\nmsgstr \"\"\n\n"
                              "msgid \"One\"\nmsgid_plural \"Many\"\nmsgstr[0] \"Eins\"\nmsgstr[1] \"Viele\"\n",
            true);
  catalogue("de", "rescueMedia", "msgid \"Close\"\nmsgstr \"Zu\"\n", false);
  std::optional<std::string> matched;
  const auto map = load("de-AT", matched);
  EXPECT_EQ(matched, "de");
  EXPECT_EQ(map.at("Close"), "Zu");  // the later catalogue
  EXPECT_EQ(map.at("menu\x04" "File"), "Datei");  // the binary form keys by context
  EXPECT_EQ(map.at("One"), "Eins");
  EXPECT_EQ(map.count("Untranslated"), 0u);
  EXPECT_EQ(map.count(""), 0u);

  // A language id that is no id reads nothing, not even a path it names.
  for (const char* bad : {"../de", "de/..", "de_DE", "", "de AT"}) {
    std::optional<std::string> none;
    EXPECT_TRUE(load(bad, none).empty()) << bad;
  }
  // A text catalogue with errors is an error naming them.
  catalogue("fr", "hingeway", "msgid \"a\"\nmsgstr \"b\nbogus line\n", false);
  try {
    load("fr", matched);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line "), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("\r\n"), std::string::npos);
  }
}

TEST_F(TranslationsTest, TheInstalledTranslationsAnswerAsTheBridgeDoes) {
  hgwy::TranslationServiceInitializerForCS::initTranslations({{"Open", "Offen"}});
  auto service = basq::ITranslationService::get();
  EXPECT_EQ(service->translate("Open"), basq::String("Offen"));
  EXPECT_EQ(service->translate("ctx#||#Open"), basq::String("Open"));
  EXPECT_EQ(service->translate("Other"), basq::String("Other"));
  EXPECT_TRUE(TranslationService::LoadTranslationsForCore(std::nullopt).empty());
}

}  // namespace
