import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installLayout } from "../../testing/layout";
import { ConnectionDetails, ConsentDialog, type ConnectionDetailsProps } from "./connection";

afterEach(cleanup);

const base: ConnectionDetailsProps = { state: "relayed", peerName: "fay", encryption: "olm", shortcut: "Ctrl+Shift+T" };
const texts = (container: HTMLElement) => Array.from(container.querySelectorAll("h2, h3, p, button")).map((e) => e.textContent);
const actions = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("connection details", () => {
  it("shows a direct route while offline as Offline, with the offline text and the direct line", () => {
    const { container } = render(<ConnectionDetails {...base} state="direct" offline onRevoke={() => undefined} />);
    const t = texts(container);
    expect(t.slice(0, 3)).toEqual(["Offline", "Not connected to your relay. Messages will not send or arrive until it is back.", "Messages still pass through your relay."]);
    expect(t).toContain("fay's devices. Nobody else.");
    // Files go through the relay on a direct link too.
    expect(t).toContain("Up to 500 MB through your relay.");
    expect(container.querySelector("kbd")!.textContent).toBe("Ctrl+Shift+T");
    expect(container.querySelector(".connection-head")!.classList.contains("text-text-secondary")).toBe(true);
  });

  it.each([
    {
      why: "a group of two that fell back",
      props: { state: "fellBack", group: true, encryption: "mls" },
      want: [
        "Fell back to relay",
        "The direct connection to fay dropped. You are still encrypted and your call continues. Files are limited to 50 MB until direct returns.",
        "Who can see your IP",
        "Every member's devices. Nobody else.",
        "Encryption",
        "MLS, for everyone in the room",
        "Files",
        "Up to 50 MB until direct returns.",
      ],
    },
    {
      why: "a direct message with a live link: the address it exposes, and that messages still go through the relay",
      props: { state: "direct" },
      want: [
        "Direct link, messages relayed",
        "Connected straight to fay. They can see your IP, and you can see theirs.",
        "Messages still pass through your relay.",
        "Who can see your IP",
        "fay's devices. Nobody else.",
        "Encryption",
        "Olm, one to one",
        "Files",
        "Up to 500 MB through your relay.",
      ],
    },
    {
      why: "a relayed direct message",
      props: { state: "relayed" },
      want: ["Relayed", "Messages travel through your relay. Nobody in this room can see your IP.", "Who can see your IP", "Nobody. The relay hides it.", "Encryption", "Olm, one to one", "Files", "Up to 500 MB through your relay."],
    },
    {
      why: "a private channel",
      props: { state: "private", encryption: "mls", relayFileLimitMb: 200 },
      want: ["Private", "Messages travel through your relay. Nobody in this room can see your IP.", "Who can see your IP", "Nobody. The relay hides it.", "Encryption", "MLS, for everyone in the room", "Files", "Up to 200 MB through your relay."],
    },
  ] as const)("explains $why", ({ props, want }) => {
    const { container } = render(<ConnectionDetails {...base} {...props} />);
    expect(texts(container)).toEqual(want);
  });

  it("offers to withdraw a waiting request instead of a new one", async () => {
    const onWithdraw = vi.fn();
    const { container } = render(<ConnectionDetails {...base} pending onRequest={() => undefined} onWithdraw={onWithdraw} />);
    expect(texts(container)).toContain("Waiting for fay to accept. Nothing has been shared yet.");
    expect(actions()).toEqual(["Withdraw request"]);
    await userEvent.click(screen.getByRole("button", { name: "Withdraw request" }));
    expect(onWithdraw).toHaveBeenCalledTimes(1);
  });

  it.each([
    { why: "a relayed group", props: { group: true, encryption: "mls", onRequest: () => undefined } },
    { why: "an offline relayed direct message", props: { offline: true, onRequest: () => undefined } },
    { why: "a direct route without a revoke", props: { state: "direct" } },
  ] as const)("offers no Trusted Friend action for $why", ({ props }) => {
    const { container } = render(<ConnectionDetails {...base} {...props} />);
    expect(actions()).toEqual([]);
    expect(container.querySelectorAll('[role="separator"]')).toHaveLength(1);
  });

  it.each([
    { props: { onRequest: vi.fn() }, button: "Request Trusted Friend", call: "onRequest" },
    { props: { state: "direct", onRevoke: vi.fn() }, button: "Revoke Trusted Friend", call: "onRevoke" },
    { props: { state: "fellBack", pending: true, onRevoke: vi.fn(), onWithdraw: vi.fn() }, button: "Revoke Trusted Friend", call: "onRevoke" },
  ] as const)("offers $button", async ({ props, button, call }) => {
    render(<ConnectionDetails {...base} {...props} />);
    expect(actions()).toEqual([button]);
    await userEvent.click(screen.getByRole("button", { name: button }));
    expect((props as unknown as Record<string, () => void>)[call]).toHaveBeenCalledTimes(1);
  });
});

describe("consent dialog", () => {
  function open(extra: Partial<Parameters<typeof ConsentDialog>[0]> = {}) {
    const layout = installLayout({ isArea: () => false, area: { width: 800, height: 600 } });
    const onStay = vi.fn();
    const onShare = vi.fn();
    const view = render(<ConsentDialog peer="fay" onStay={onStay} onShare={onShare} {...extra} />);
    layout.frame();
    layout.uninstall();
    return { view, onStay, onShare };
  }

  it("keeps sharing disabled until the box is ticked, and while sending", async () => {
    const { view, onShare } = open();
    expect(screen.getByRole("dialog", { name: "Connect directly with fay?" })).toBeDefined();
    const share = screen.getByRole("button", { name: "Share my IP with fay" });
    expect(share).toHaveProperty("disabled", true);
    const box = screen.getByRole("checkbox", { name: "I understand fay's devices will see my IP address" });
    expect(box).toHaveProperty("checked", false);
    await userEvent.click(box);
    expect(share).toHaveProperty("disabled", false);
    await userEvent.click(share);
    expect(onShare).toHaveBeenCalledTimes(1);
    view.rerender(<ConsentDialog peer="fay" sending onStay={() => undefined} onShare={onShare} />);
    expect(screen.getByRole("button", { name: "Share my IP with fay" })).toHaveProperty("disabled", true);
  });

  it("focuses Stay relayed once drawn, where Enter only stays relayed; Escape stays relayed too", async () => {
    const { onStay, onShare } = open({ mode: "answering" });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("fay wants to connect directly");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Stay relayed" }));
    await userEvent.keyboard("{Enter}");
    expect(onStay).toHaveBeenCalledTimes(1);
    expect(onShare).not.toHaveBeenCalled();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onStay).toHaveBeenCalledTimes(2);
  });

  it("starts unticked at a second opening", async () => {
    const first = open();
    await userEvent.click(screen.getByRole("checkbox"));
    first.view.unmount();
    open();
    expect(screen.getByRole("checkbox")).toHaveProperty("checked", false);
  });

  it("compares today's route with the direct one", () => {
    const { view } = open();
    const cards = Array.from(document.querySelectorAll(".consent-card")).map((c) => c.textContent);
    expect(cards).toEqual(["TodayYoufayfay cannot see your IP address", "If you both agreeYoufayEvery device fay uses sees your IP address"]);
    act(() => view.unmount());
  });
});
