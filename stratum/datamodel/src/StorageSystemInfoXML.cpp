// The XML form of the storage system records ("StorageSystemInfo.xml").

#include <wx/log.h>
#include <wx/xml/xml.h>

#include <memory>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "paneli/WXString.h"
#include "paneli/XMLLoader.h"
#include "paneli/XMLUtils.h"
#include "strx/StorageSystemInfo.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

using NodePtr = std::unique_ptr<wxXmlNode>;

NodePtr element(const char* name) { return NodePtr(new wxXmlNode(wxXML_ELEMENT_NODE, name)); }
void add(wxXmlNode* node, const char* name, const String& value) { node->AddAttribute(name, paneli::toWX(value)); }
void add(wxXmlNode* node, const char* name, int64_t value) { add(node, name, basq::toString(value)); }

template <class F>
void forEachChild(const wxXmlNode* parent, const char* name, F f) {
  for (wxXmlNode* c = parent->GetChildren(); c; c = c->GetNext())
    if (c->GetType() == wxXML_ELEMENT_NODE && c->GetName() == wxString(name)) f(c);
}

String text(const wxXmlNode* node, const char* name) { return paneli::fromWX(node->GetAttribute(name, wxString())); }

// A required number: missing or empty is the element's own message.
int64_t required(const wxXmlNode* node, const char* name, const String& message) {
  String t = text(node, name);
  if (t.isEmpty()) throw basq::CError(message);
  return basq::parseInt64(t, false);
}
int64_t optional(const wxXmlNode* node, const char* name) {
  String t = text(node, name);
  return t.isEmpty() ? -1 : basq::parseInt64(t, false);
}

String partitionMessage(const char* name) {
  return String("Invalid partition node in XML layout. '") + name + "' attribute missing or empty.";
}
String volumeMessage(const char* name) {
  return String("Invalid volume node in storage system info XML. '") + name + "' attribute missing or empty.";
}

}  // namespace

P<CDiskExtentInfo> CDiskExtentInfo::fromXML(const wxXmlNode* node) {
  int64_t start = required(node, "start-bytes",
                           u"Invalid disk extent node in storage system info XML. 'start-bytes' attribute missing or empty.");
  int64_t size = required(node, "size-bytes",
                          u"Invalid disk extent node in storage system info XML. 'size-bytes' attribute missing or empty.");
  return new CDiskExtentInfo(start, size, text(node, "disk-signature"), text(node, "disk-device-path"));
}

wxXmlNode* CDiskExtentInfo::toXMLNode() const {
  NodePtr e = element("disk-extent");
  add(e.get(), "start-bytes", m_start);
  add(e.get(), "size-bytes", m_size);
  add(e.get(), "disk-signature", m_diskSignature);
  add(e.get(), "disk-device-path", m_diskDevicePath);
  return e.release();
}

P<CPartitionInfo> CPartitionInfo::fromXML(const wxXmlNode* node) {
  int64_t start = required(node, "start-bytes", partitionMessage("start-bytes"));
  int64_t size = required(node, "size-bytes", partitionMessage("size-bytes"));
  auto hidden = static_cast<int32_t>(required(node, "hidden", partitionMessage("hidden")));
  auto mbrType = static_cast<int32_t>(required(node, "mbr-type", partitionMessage("mbr-type")));
  auto mbrBoot = static_cast<int32_t>(required(node, "mbr-boot", partitionMessage("mbr-boot")));
  String gptName = text(node, "gpt-name"), gptType = text(node, "gpt-type");
  int64_t gptFlags = required(node, "gpt-flags", partitionMessage("gpt-flags"));
  return new CPartitionInfo(start, size, hidden, mbrType, mbrBoot, gptName, gptType, gptFlags);
}

wxXmlNode* CPartitionInfo::toXMLNode() const {
  NodePtr e = element("partition");
  add(e.get(), "start-bytes", m_start);
  add(e.get(), "size-bytes", m_size);
  add(e.get(), "hidden", m_hidden);
  add(e.get(), "mbr-type", m_mbrType);
  add(e.get(), "mbr-boot", m_mbrBoot);
  add(e.get(), "gpt-name", m_gptName);
  add(e.get(), "gpt-type", m_gptType);
  add(e.get(), "gpt-flags", m_gptFlags);
  return e.release();
}

P<CDiskInfo> CDiskInfo::fromXML(const wxXmlNode* node) {
  int64_t size =
      required(node, "size-bytes", u"Invalid disk node in storage system info XML. 'size-bytes' attribute missing or empty.");
  auto sector = static_cast<int32_t>(required(
      node, "sector-size-bytes", u"Invalid disk node in storage system info XML. 'sector-size-bytes' attribute missing or empty."));
  P<CDiskInfo> disk = new CDiskInfo(text(node, "signature"), size, sector, text(node, "device-path"));
  forEachChild(node, "partition", [&](const wxXmlNode* c) { disk->getPartitions().add(CPartitionInfo::fromXML(c)); });
  forEachChild(node, "meta-extents", [&](const wxXmlNode* m) {
    forEachChild(m, "disk-extent", [&](const wxXmlNode* c) { disk->getMetaExtents().add(CDiskExtentInfo::fromXML(c)); });
  });
  return disk;
}

wxXmlNode* CDiskInfo::toXMLNode() const {
  NodePtr e = element("disk");
  add(e.get(), "signature", m_signature);
  add(e.get(), "size-bytes", m_size);
  add(e.get(), "sector-size-bytes", m_sectorSize);
  add(e.get(), "device-path", m_devicePath);
  for (const auto& p : m_partitions) e->AddChild(p->toXMLNode());
  NodePtr meta = element("meta-extents");
  for (const auto& x : m_metaExtents) meta->AddChild(x->toXMLNode());
  e->AddChild(meta.release());
  return e.release();
}

P<CVolumeInfo> CVolumeInfo::fromXML(const wxXmlNode* node) {
  String id = text(node, "id");
  int64_t size = required(node, "size-bytes", volumeMessage("size-bytes"));
  String fileSystem = text(node, "filesystem"), label = text(node, "label");
  auto cluster = static_cast<int32_t>(required(node, "cluster-size-bytes", volumeMessage("cluster-size-bytes")));
  int64_t total = required(node, "total-space-bytes", volumeMessage("total-space-bytes"));
  int64_t freeSpace = optional(node, "free-space-bytes");
  auto simple = static_cast<int32_t>(required(node, "simple-partition-volume", volumeMessage("simple-partition-volume")));
  auto flag = [&](const char* name) { return static_cast<int32_t>(optional(node, name)); };
  int32_t local = flag("probably-local"), fixed = flag("probably-fixed-medium"), optical = flag("probably-optical-disc"),
          internal = flag("probably-internal"), bootCode = flag("probably-boot-code-only"),
          bitLocker = flag("locked-with-bit-locker");
  P<CVolumeInfo> v = new CVolumeInfo(id, size, fileSystem, label, cluster, total, freeSpace, simple, local, fixed,
                                     optical, internal, bootCode, bitLocker);
  forEachChild(node, "mount-point",
               [&](const wxXmlNode* c) { v->getMountPoints().add(paneli::fromWX(c->GetNodeContent())); });
  forEachChild(node, "disk-extent", [&](const wxXmlNode* c) { v->getDiskExtents().add(CDiskExtentInfo::fromXML(c)); });
  return v;
}

wxXmlNode* CVolumeInfo::toXMLNode() const {
  NodePtr e = element("volume");
  add(e.get(), "id", m_id);
  add(e.get(), "size-bytes", m_size);
  add(e.get(), "filesystem", m_fileSystem);
  add(e.get(), "label", m_label);
  add(e.get(), "cluster-size-bytes", m_clusterSize);
  add(e.get(), "total-space-bytes", m_totalSpace);
  add(e.get(), "free-space-bytes", m_freeSpace);
  add(e.get(), "simple-partition-volume", m_simplePartitionVolume);
  add(e.get(), "probably-local", m_probablyLocal);
  add(e.get(), "probably-fixed-medium", m_probablyFixedMedium);
  add(e.get(), "probably-optical-disc", m_probablyOpticalDisc);
  add(e.get(), "probably-internal", m_probablyInternal);
  add(e.get(), "probably-boot-code-only", m_probablyBootCodeOnly);
  add(e.get(), "locked-with-bit-locker", m_lockedWithBitLocker);
  for (const auto& m : m_mountPoints) {
    NodePtr mp = element("mount-point");
    mp->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), paneli::toWX(m)));
    e->AddChild(mp.release());
  }
  for (const auto& x : m_diskExtents) e->AddChild(x->toXMLNode());
  return e.release();
}

P<CStorageSystemInfo> CStorageSystemInfo::fromXML(const wxXmlNode* root) {
  P<CStorageSystemInfo> info = new CStorageSystemInfo();
  for (wxXmlNode* c = root->GetChildren(); c; c = c->GetNext()) {
    if (c->GetType() != wxXML_ELEMENT_NODE) continue;
    if (c->GetName() == wxString("disk")) info->getDisks().add(CDiskInfo::fromXML(c));
    else if (c->GetName() == wxString("volume")) info->getVolumes().add(CVolumeInfo::fromXML(c));
  }
  return info;
}

wxXmlNode* CStorageSystemInfo::toXMLNode() const {
  NodePtr e = element("storage-system");
  for (const auto& d : m_disks) e->AddChild(d->toXMLNode());
  for (const auto& v : m_volumes) e->AddChild(v->toXMLNode());
  return e.release();
}

P<CStorageSystemInfo> CStorageSystemInfo::loadFromXMLFile(basq::IFileSystem* fs, const basq::CURI& uri) {
  const String location = uri.toString(true);
  P<basq::IIOStream> stream = fs->createStream(uri, basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  basq::TBuffer<unsigned char> bytes;
  basq::readFileIntoBuffer(stream.get(), bytes, kMaxXMLFileBytes, "The storage system layout file '" + location + "'");
  stream->close();
  wxXmlDocument doc;
  {
    wxLogNull quiet;  // a damaged file is our error, not a message box of the library's
    std::string why;
    if (bytes.isEmpty() || !paneli::loadXMLDocument(doc, bytes.getData(), bytes.getUsed(), {}, &why) ||
        !doc.GetRoot()) {
      const basq::CParseError cause(why.empty() ? String("The file is empty or holds no element.")
                                                : String::fromUTF8(why));
      throw basq::CError("Error loading storage system layout from '" + location + "'.", String(), -1, basq::CProps(),
                         &cause);
    }
  }
  if (doc.GetRoot()->GetName() != wxString("storage-system"))
    throw basq::CError("Invalid root in storage system info XML file '" + location + "'.");
  return fromXML(doc.GetRoot());
}

void CStorageSystemInfo::storeInXMLFile(basq::IFileSystem* fs, const basq::CURI& uri) const {
  const String location = uri.toString(true);
  wxXmlDocument doc;
  doc.SetRoot(toXMLNode());
  // Labels and names as the disks give them: a character XML cannot carry
  // would leave a file that loads nowhere.
  paneli::replaceCharactersXMLCannotCarry(doc.GetRoot());
  std::string bytes;
  try {
    bytes = paneli::saveXMLDocumentToUTF8(doc);
  } catch (const basq::CError&) {
    throw basq::CError("Error storing storage system info XML in '" + location + "'.");
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxXMLFileBytes)
    throw basq::CError("Error storing storage system info XML in '" + location + "': it would hold " +
                       basq::toString(int64_t(bytes.size())) + " bytes, more than its reader takes.");
  P<basq::IIOStream> stream = fs->createStream(uri, basq::IIOStream::accessReadWrite, basq::IIOStream::flagTruncate);
  stream->write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream->close();
}

}  // namespace strx
