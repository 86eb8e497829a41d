// Settings tests: the page root over a FakeHost, unlocked as amy, with the
// settings view open at a section.
import { act, fireEvent, screen } from "@testing-library/react";
import type { IdentityDto } from "../../client/types";
import { ID_A, ID_B, profile, sessionOf, unlocked } from "../../testing/page";
import { makeTestScreens, settleAll } from "../testing";

export type SettingsTest = ReturnType<typeof makeTestScreens>;

export const ID_C = "c".repeat(64);

export const THREE: IdentityDto[] = [
  { index: 0, identity: ID_A, username: "amy", active: true },
  { index: 1, identity: ID_B, username: "bee", active: false },
  { index: 2, identity: ID_C, username: "cat", active: false },
];

// makeSettings builds the screens; `script` changes the host's answers
// before the page starts.
export function makeSettings(script: (t: SettingsTest) => void = () => {}): SettingsTest {
  const t = makeTestScreens();
  script(t);
  return t;
}

// openSettings starts the page and goes to the settings section.
export async function openSettings(t: SettingsTest, section: string): Promise<void> {
  await t.show();
  act(() => t.page.nav.getState().go({ kind: "settings", section }));
  await settleAll();
}

// answerSwitchToBee makes a switch to index 1 succeed, the host then
// acting as bee.
export function answerSwitchToBee(t: SettingsTest): void {
  t.host.answer("switch_identity", () => {
    t.host
      .answer("engine_state", { value: unlocked(ID_B) })
      .answer("list_identities", {
        value: [
          { index: 0, identity: ID_A, username: "amy", active: false },
          { index: 1, identity: ID_B, username: "bee", active: true },
        ],
      })
      .answer("signed_profile", { value: profile(ID_B, "bee") });
    return { value: sessionOf(ID_B, { username: "bee" }) };
  });
}

export const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
export const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
export const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

// submit clicks a button and lets what it started finish.
export async function press(name: string): Promise<void> {
  fireEvent.click(button(name));
  await settleAll();
}

// under answers the error line of the field named `label`.
export function under(label: string): string | null {
  const input = field(label);
  const ids = (input.getAttribute("aria-describedby") ?? "").split(" ").filter((id) => id.endsWith("-error"));
  return ids.length === 0 ? null : (document.getElementById(ids[0])?.textContent ?? null);
}
