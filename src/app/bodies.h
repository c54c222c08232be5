// Control message bodies of the board requests a participant sends the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kivora::app {

inline const Error kErrBody = Error::New("app: bozuk ileti gövdesi");

// "board.erase": objects of the sender's own document to delete.
struct EraseBody {
  std::string Page;              // "page"
  std::vector<std::string> IDs;  // "ids"
  std::string Json() const;
  static Result<EraseBody> Parse(std::string_view json);
};

// "board.docmove": a document object's new position and size.
struct DocMoveBody {
  std::string Page;  // "page"
  std::string ID;    // "id"
  double X = 0, Y = 0, W = 0, H = 0;
  std::string Json() const;
  static Result<DocMoveBody> Parse(std::string_view json);
};

}  // namespace kivora::app
