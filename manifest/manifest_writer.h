#ifndef PAYLOAD_MANIFEST_MANIFEST_WRITER_H_
#define PAYLOAD_MANIFEST_MANIFEST_WRITER_H_

#include <memory>
#include <string>
#include <string_view>

#include "files/fs_path.h"
#include "json/json_value.h"

namespace payload {

// The standard Base64 text of bytes (alphabet A-Z a-z 0-9 "+" "/"), padded
// with "=" to a multiple of four characters.
std::string ToBase64Text(std::string_view bytes);

// The text form of a root hash: URL-safe Base64 ("-" and "_" in place of "+"
// and "/") without padding, in one pass; 43 characters for 32 bytes, the
// fewest characters not below 4n/3 for n bytes.
std::string EncodeRootHash(std::string_view root_hash);

// A file entry {"path": ..., "root_hash": ...} for a file at relative_path
// ("/"-separated, below the root), for a caller that builds entries apart
// from the list. A path that is not valid UTF-8 is recorded as the empty
// string.
std::unique_ptr<JsonDictionary> MakeFileEntry(const FsPath& relative_path,
                                              std::string_view root_hash);

// Appends to files one entry {"path": ..., "root_hash": ...} for a file at
// relative_path ("/"-separated, below the root). A path that is not valid
// UTF-8 is recorded as the empty string.
void AddFileEntry(JsonList* files, const FsPath& relative_path,
                  std::string_view root_hash);

// Appends the JSON text of MakeFileEntry(FsPath(relative_path), root_hash),
// as JsonRenderer writes it, rendered directly, so that callers can write
// entries one by one without holding any as a value tree.
void AppendFileEntryText(std::string_view relative_path,
                         std::string_view root_hash, std::string* out);

// The manifest text of an empty files list, cut where the list's elements
// go: *head, the elements (each from AppendFileEntryText) joined by ",", then
// *tail is the same text as RenderManifestText of a list holding them.
void ManifestTextAroundEntries(std::string* head, std::string* tail);

// The manifest text: the files list (taken over, not null) with the hashing
// parameters, as compact JSON with members in key order. Never fails.
std::string RenderManifestText(std::unique_ptr<JsonList> files);

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_MANIFEST_WRITER_H_
