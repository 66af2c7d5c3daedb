#pragma once
// CBasqInit: held by whoever uses the library for as long as it does. The
// first one sets up the process (SIGPIPE ignored, so a closed connection is
// an error and not a kill; the calling thread named "main"; crash guard
// for it); the last one closes the global XML log.

#include "basq/Base.h"

namespace basq {

class CBasqInit : public CBase {
 public:
  CBasqInit();
  ~CBasqInit() override;
  CBasqInit(const CBasqInit&) = delete;
  CBasqInit& operator=(const CBasqInit&) = delete;
  static int getInitCount();
};

}  // namespace basq
