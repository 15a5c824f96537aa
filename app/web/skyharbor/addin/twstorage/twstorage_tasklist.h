// Naming rules of tasklist.xml, kept apart so they can be tested alone.
//
// Each user has one element under "usertasks". Files written by earlier
// versions name it by the user name with every "@" replaced by "_", which
// is only a usable element name when the result is an XML name; a name
// such as "123_qq.com", "john smith" or "a&b" would make the whole file
// unreadable at the next start and lose every pending upload. Such names
// get the element name "user-" followed by the hexadecimal UTF-8 bytes of
// the name instead. Every element we write also carries the user name
// itself in the attribute "name", so that "a@b" and "a_b" never share an
// element; elements without it (older files) match by element name alone.
#pragma once

#include <string>

class CTwStorage;
class TiXmlElement;

// The element name (UTF-8) of a user's element.
std::string TaskListElementName(const std::wstring& user);
// Whether `element` is the element of `user`.
bool IsTaskListUserElement(const TiXmlElement* element, const std::wstring& user);
// Whether `name` (UTF-8) reads back as an element name.
bool IsTaskListXmlName(const std::string& name);
// Whether any user's list holds an upload of `fileId` (takes the task-list
// lock).
bool HasPersistTaskForFile(CTwStorage* self, const wchar_t* fileId);
