// The rules of the settings view that need no drawing: its sections in
// their groups, the heading ids of section frames, where Back leads, the
// relay key's fingerprint and which section the view shows.
import type { View } from "../../stores/nav";

export type SectionId = "account" | "identities" | "devices" | "voice" | "appearance" | "updates" | "keyboard" | "relay" | "admin";

export type SectionGroup = { name: string; owner: boolean; sections: { id: SectionId; label: string }[] };

export const SECTION_GROUPS: readonly SectionGroup[] = [
  {
    name: "Account",
    owner: false,
    sections: [
      { id: "account", label: "Sign-in and recovery" },
      { id: "identities", label: "Identities" },
      { id: "devices", label: "Devices and security" },
    ],
  },
  {
    name: "App",
    owner: false,
    sections: [
      { id: "voice", label: "Voice and video" },
      { id: "appearance", label: "Appearance" },
      { id: "updates", label: "Updates" },
      { id: "keyboard", label: "Keyboard" },
      { id: "relay", label: "Relay" },
    ],
  },
  { name: "Owner", owner: true, sections: [{ id: "admin", label: "Admin" }] },
];

// visibleGroups are the groups the navigation lists: the Owner group only
// for the relay's owner.
export function visibleGroups(owner: boolean): SectionGroup[] {
  return SECTION_GROUPS.filter((g) => owner || !g.owner);
}

// sectionLabel is the label of a listed section, else "".
export function sectionLabel(id: string, owner: boolean): string {
  for (const group of visibleGroups(owner)) {
    const found = group.sections.find((s) => s.id === id);
    if (found !== undefined) {
      return found.label;
    }
  }
  return "";
}

// headingId names a section frame's heading: every run of characters other
// than letters, digits and underscore becomes one "-", all lower case.
export function headingId(title: string): string {
  return `settings-${title.replace(/[^\p{L}\p{N}_]+/gu, "-").toLowerCase()}`;
}

// currentSection is the section the view shows: the view's when it is a
// settings view, else the account section; Admin only for the owner.
export function currentSection(view: View, owner: boolean): string {
  const section = view.kind === "settings" ? view.section : "account";
  return section === "admin" && !owner ? "account" : section;
}

// backTarget is the newest earlier view that is neither settings nor a
// sign-in form, else Friends.
export function backTarget(history: readonly View[]): View {
  for (let i = history.length - 1; i >= 0; i -= 1) {
    const v = history[i];
    if (v.kind !== "settings" && v.kind !== "auth") {
      return v;
    }
  }
  return { kind: "home", page: "friends" };
}

// relayFingerprint is the first 16 characters of the relay's key, white
// space removed, in groups of four.
export function relayFingerprint(relayId: string): string {
  const head = relayId.replace(/\s+/g, "").slice(0, 16);
  return (head.match(/.{1,4}/g) ?? []).join(" ");
}
