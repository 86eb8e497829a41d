import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { View } from "../../stores/nav";
import { backTarget, currentSection, headingId, relayFingerprint } from "./sections";
import { KeyboardSection, SectionFrame, SettingsShell, UpdateBar, type UpdateBarState } from "./shell";

afterEach(cleanup);

function shell(props: { current?: string; owner?: boolean; onBack?: () => void; banner?: ReactNode } = {}) {
  const onBack = props.onBack ?? vi.fn();
  const onSelect = vi.fn();
  render(
    <SettingsShell current={props.current ?? "account"} owner={props.owner ?? false} onSelect={onSelect} onBack={onBack} banner={props.banner}>
      <p>content</p>
    </SettingsShell>,
  );
  return { onBack, onSelect };
}

const nav = () => screen.getByRole("navigation", { name: "Settings" });
const escape = (target: Element | Document = document.body) => fireEvent.keyDown(target, { key: "Escape" });

describe("settings shell", () => {
  it("lists the groups in order, marks the current section and selects by id", () => {
    const { onSelect } = shell({ current: "relay" });
    const headings = within(nav()).getAllByRole("heading").map((h) => h.textContent);
    expect(headings).toEqual(["Account", "App"]);
    const current = within(nav()).getByRole("button", { current: "page" });
    expect(current.textContent).toBe("Relay");
    expect(screen.getByTestId("settings-section-label").textContent).toBe("Relay");
    fireEvent.click(within(nav()).getByRole("button", { name: "Voice and video" }));
    expect(onSelect).toHaveBeenCalledWith("voice");
  });

  it("lists Owner only with the flag, and an unlisted section has an empty label", () => {
    shell({ current: "admin" });
    expect(within(nav()).queryByRole("heading", { name: "Owner" })).toBeNull();
    expect(within(nav()).queryByRole("button", { name: "Admin" })).toBeNull();
    expect(screen.getByTestId("settings-section-label").textContent).toBe("");
    cleanup();
    shell({ current: "admin", owner: true });
    expect(within(nav()).getByRole("button", { name: "Admin" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByTestId("settings-section-label").textContent).toBe("Admin");
  });

  it("hides the title separator from assistive technology", () => {
    shell();
    const separator = screen.getByText("/", { exact: false, selector: "span" });
    expect(separator.getAttribute("aria-hidden")).toBe("true");
  });

  it("Back and Escape call onBack; a suppressed Escape does nothing", () => {
    const { onBack } = shell();
    fireEvent.click(within(nav()).getByRole("button", { name: "Back" }));
    expect(onBack).toHaveBeenCalledTimes(1);
    escape();
    expect(onBack).toHaveBeenCalledTimes(2);
    const suppressed = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    suppressed.preventDefault();
    document.body.dispatchEvent(suppressed);
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(onBack).toHaveBeenCalledTimes(2);
  });

  it("leaves Escape to any open dialog", () => {
    const onBack = vi.fn();
    render(<div role="dialog" aria-label="Other" />);
    shell({ onBack });
    escape();
    expect(onBack).not.toHaveBeenCalled();
  });

  it("Escape with the release notes open closes only them; a second leaves settings", () => {
    const onBack = vi.fn();
    shell({ onBack, banner: <UpdateBar version="1.2.0" notes="a" state="ready" onRestart={vi.fn()} onLater={vi.fn()} onNotes={vi.fn()} /> });
    fireEvent.click(screen.getByRole("button", { name: "What's new" }));
    expect(screen.getByRole("dialog", { name: "Release notes" })).toBeTruthy();
    escape();
    expect(screen.queryByRole("dialog", { name: "Release notes" })).toBeNull();
    expect(onBack).not.toHaveBeenCalled();
    escape();
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});

describe("section frame", () => {
  it.each([
    ["Sign-in and recovery", "settings-sign-in-and-recovery", "punctuation and spaces become one dash"],
    ["Keyboard", "settings-keyboard", "a single word is lower-cased"],
    ["Voice and video", "settings-voice-and-video", "each space is a dash"],
    ["Ünïcode  names_ok!", "settings-ünïcode-names_ok-", "letters of any script and underscores stay"],
  ])("%s is labelled by %s (%s)", (title, id) => {
    expect(headingId(title)).toBe(id);
  });

  it("is a section named by its heading, with its action", () => {
    render(
      <SectionFrame title="Sign-in and recovery" description="Words" action={<button type="button">Act</button>}>
        body
      </SectionFrame>,
    );
    const region = screen.getByRole("region", { name: "Sign-in and recovery" });
    expect(region.getAttribute("aria-labelledby")).toBe("settings-sign-in-and-recovery");
    expect(within(region).getByRole("button", { name: "Act" })).toBeTruthy();
  });

  it.each([
    [false, "Find or start a conversationCtrl+K", "Previous or next serverCtrl+Alt+↑ / Ctrl+Alt+↓", "Lock the vaultCtrl+Shift+L", "Switch identityCtrl+1 – Ctrl+3"],
    [true, "Find or start a conversation⌘K", "Previous or next server⌥⌘↑ / ⌥⌘↓", "Lock the vault⌘⇧L", "Switch identity⌘1 – ⌘3"],
  ])("keyboard section on an Apple platform %s writes the keys one way", (apple, first, second, lock, last) => {
    render(<KeyboardSection apple={apple} />);
    const region = screen.getByRole("region", { name: "Keyboard" });
    expect(region.getAttribute("aria-labelledby")).toBe("settings-keyboard");
    const items = within(region).getAllByRole("listitem");
    expect(items).toHaveLength(9);
    expect(items[0].textContent).toBe(first);
    expect(items[1].textContent).toBe(second);
    expect(items[6].textContent).toBe(lock);
    expect(items[8].textContent).toBe(last);
    expect(region.textContent?.includes(apple ? "Ctrl" : "⌘")).toBe(false);
  });
});

describe("update bar", () => {
  const bar = (state: UpdateBarState) => {
    const calls = { onRestart: vi.fn(), onLater: vi.fn(), onNotes: vi.fn() };
    render(<UpdateBar version="1.2.0" notes={"Faster.\nFixes."} state={state} {...calls} />);
    return calls;
  };

  it.each([
    ["ready", "Orvane 1.2.0 is ready. Restart to update.", ["What's new", "Later", "Restart now"]],
    ["restarting", "Restarting into Orvane 1.2.0", ["What's new"]],
    ["restartFailed", "Orvane 1.2.0 is ready, but Orvane did not restart. Choose Restart now to try again.", ["What's new", "Later", "Restart now"]],
  ] as const)("%s shows its status and buttons", (state, status, buttons) => {
    bar(state);
    const region = screen.getByRole("region", { name: "Update" });
    expect(within(region).getByText(status)).toBeTruthy();
    expect(within(region).getAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
  });

  it("What's new toggles the notes, keeps line breaks, and calls onNotes only on opening", () => {
    const calls = bar("ready");
    const button = screen.getByRole("button", { name: "What's new" });
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    const notes = screen.getByRole("dialog", { name: "Release notes" });
    expect(notes.textContent).toBe("Faster.\nFixes.");
    fireEvent.click(button);
    expect(screen.queryByRole("dialog", { name: "Release notes" })).toBeNull();
    expect(calls.onNotes).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    expect(calls.onLater).toHaveBeenCalledTimes(1);
    expect(calls.onRestart).toHaveBeenCalledTimes(1);
  });
});

describe("settings rules", () => {
  it.each([
    [[{ kind: "home", page: "friends" }, { kind: "dm", roomId: "r1" }], { kind: "dm", roomId: "r1" }, "the newest earlier view"],
    [[{ kind: "dm", roomId: "r1" }, { kind: "settings", section: "relay" }], { kind: "dm", roomId: "r1" }, "skipping settings"],
    [[{ kind: "auth", mode: "unlock" }], { kind: "home", page: "friends" }, "a sign-in form is never the way back"],
    [[], { kind: "home", page: "friends" }, "no history goes to Friends"],
  ] as [View[], View, string][])("back from %j leads to %j (%s)", (history, want) => {
    expect(backTarget(history)).toEqual(want);
  });

  it.each([
    [{ kind: "settings", section: "admin" }, false, "account"],
    [{ kind: "settings", section: "admin" }, true, "admin"],
    [{ kind: "settings", section: "relay" }, false, "relay"],
    [{ kind: "home", page: "friends" }, false, "account"],
  ] as [View, boolean, string][])("view %j with owner %s shows %s", (view, owner, want) => {
    expect(currentSection(view, owner)).toBe(want);
  });

  it.each([
    ["0123456789abcdef".repeat(4), "0123 4567 89ab cdef"],
    [" 0123 4567\n89ab cdef 0000", "0123 4567 89ab cdef"],
    ["abc", "abc"],
  ])("fingerprint of %j is %j", (id, want) => {
    expect(relayFingerprint(id)).toBe(want);
  });
});
