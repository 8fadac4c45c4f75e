#pragma once
// Names: characters the local storage refuses, conflict names, and the Unicode forms in
// which the services compare names.

#include <string>

// Each of <>:"/\|?* replaced by "_".
std::string StripFileName(std::string name);
// The stripped name, or for n != 0 its conflict form with today's local date.
std::string GetConflictName(std::string name, int n);
// `name` is a conflict form that GetConflictName gives `original` on some date, for some n.
bool IsConflictNameOf(const std::string& name, const std::string& original);
std::string GetFileNameWithoutExt(std::string name);

bool IsNFCRequiredCloud(const std::string& type);
bool IsCaseInsensitiveCloud(const std::string& type);

// Invalid UTF-8 is returned unchanged (NFC) or lowered in ASCII only (case folding).
std::string Normalize_To_NFC(const std::string& text);
std::string Casefold_UTF8(const std::string& text);
