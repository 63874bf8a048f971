// The label a folder shows when another folder of the same account would show the same one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orlix_mail {

// A folder's whole path as a label: its parts joined by " / ".
inline std::string path_label(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " / ";
    out += p;
  }
  return out;
}

// Gives every folder whose label another folder of the list also has the label
// path_label(parts_of(index)), so that two "Acme" folders can be told apart. The inbox keeps
// "Inbox"; folders is one account's list (ListedFolder of either backend).
template <class Folder, class PartsOf>
void label_shared_names_by_path(std::vector<Folder>& folders, PartsOf parts_of) {
  std::map<std::string, int> uses;
  for (const auto& f : folders) ++uses[f.label];
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].role != "inbox" && uses[folders[i].label] > 1)
      folders[i].label = path_label(parts_of(i));
}

}  // namespace orlix_mail
