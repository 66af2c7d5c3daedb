#pragma once
// The backup state file ("backupState") of older versions: an interrupted
// run's base folders and the backuper's stored state.
//
// File: uint8 version 4, int32 count, count strings (the base folders),
// then the backuper state bytes to the end of the file.

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "strx/BackupRunBaseFoldersOrVolumeRoots.h"

namespace strx {

class CLegacyBackupState : public basq::CBase, public virtual basq::IBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CLegacyBackupState();

  // The folders are marked as legacy volume roots.
  void load(const WindowsPath& path);
  void store(const WindowsPath& path) const;

  // Data streams over the state data that keep the bytes alive.
  class CStateStream : public basq::CBase {
   public:
    explicit CStateStream(basq::TBuffer<unsigned char>* data)
        : m_data(data), m_buffer(data), m_in(m_buffer), m_out(m_buffer) {}
    basq::CDataInStream& in() { return m_in; }
    basq::CDataOutStream& out() { return m_out; }

   private:
    basq::P<basq::TBuffer<unsigned char>> m_data;
    basq::CBufferStream m_buffer;
    basq::CDataInStream m_in;
    basq::CDataOutStream m_out;
  };

  // Reads the state data from its start.
  basq::P<CStateStream> newBackuperStateInStream() const;
  // Replaces the state data with an empty buffer that the stream writes into.
  basq::P<CStateStream> newBackuperStateOutStream();

  basq::P<CBackupRunBaseFoldersOrVolumeRoots> getVolumeRoots() const { return m_volumeRoots; }
  basq::P<basq::TBuffer<unsigned char>> getBackuperStateData() const { return m_backuperStateData; }

 private:
  basq::P<CBackupRunBaseFoldersOrVolumeRoots> m_volumeRoots;
  basq::P<basq::TBuffer<unsigned char>> m_backuperStateData;
};

}  // namespace strx
