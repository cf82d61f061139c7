#pragma once
// The table that renames older ink names, used wherever stored ink names are read.

#include <array>
#include <string>
#include <string_view>

struct InkNamePair {
  std::string_view old_name;
  std::string_view new_name;
};

inline constexpr std::array<InkNamePair, 13> kInkNameMigration = {{
    {"Dupont A2500", "[A] Dupont A2500"},
    {"Huntsman XKS", "[R] Huntsman Novacron XKS"},
    {"Huntsman RAC", "[A] Huntsman Lanaset XKS"},
    {"Hunstman RAC", "[A] Huntsman Lanaset XKS"},
    {"Huntsman D", "[D] Huntsman Terasil XKS"},
    {"KC Default", "[G] Kyocera Default"},
    {"Zav Universal", "[U] Zav Universal"},
    {"NK Acid", "[A] Nippon Kayaku"},
    {"NK Reactive", "[R] Nippon Kayaku"},
    {"Stork Nebula R", "[R] Stork Nebula"},
    {"Jaysynth R", "[R] Jaysynth DiGiTEX-R"},
    {"[S] Nippon Kayaku", "[S] Nippon Kayaku QA"},
    {"[S] Nippon Kayaku 300dpi", "[S] Nippon Kayaku EK"},
}};

// Every pair in order, each tested against the result of the ones before.
inline std::string MigrateInkName(std::string name) {
  for (const auto& pair : kInkNameMigration) {
    if (name == pair.old_name) name = pair.new_name;
  }
  return name;
}

// The new name of the first pair whose old name equals `name`; nullptr when none does.
inline const std::string_view* FirstInkNameMigration(std::string_view name) {
  for (const auto& pair : kInkNameMigration) {
    if (name == pair.old_name) return &pair.new_name;
  }
  return nullptr;
}
