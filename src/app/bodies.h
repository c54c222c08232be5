// Control message bodies the Core defines: the board requests a participant
// sends the host, file answers and picture requests.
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

// "file.accept": the recipient's answer to an offer, acceptance or refusal alike.
struct FileAnswerBody {
  std::string ID;  // "id"
  bool Accept = false;  // "accept"
  std::string Json() const;
  static Result<FileAnswerBody> Parse(std::string_view json);
};

// "media.want": the board pictures a participant lacks.
struct MediaWantBody {
  std::vector<std::string> Refs;  // "refs"
  std::string Json() const;
  static Result<MediaWantBody> Parse(std::string_view json);
};

}  // namespace kivora::app
