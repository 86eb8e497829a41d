import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setFailureSink } from "../../client/report";
import { errorText, makeError } from "../../client/errors";
import { ErrorBlock, ReadingNote, RelayUnreachableStrip } from "./blocks";

afterEach(cleanup);

describe("shared conversation blocks", () => {
  it("the error block words the error by its kind and retries", () => {
    const retry = vi.fn();
    render(<ErrorBlock error={makeError("relay_rate_limited", null, "raw host words")} onRetry={retry} />);
    expect(screen.getByRole("alert").textContent).toContain(errorText("relay_rate_limited"));
    expect(screen.queryByText("raw host words")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Try now" }));
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it("the strip takes a placement class and enables Try now again after a failed run", async () => {
    const reported: Error[] = [];
    const restore = setFailureSink((e) => reported.push(e));
    let fail: (e: Error) => void = () => undefined;
    const run = vi.fn(() => new Promise<void>((_, reject) => (fail = reject)));
    render(<RelayUnreachableStrip onRetry={run} className="placed" />);
    const strip = screen.getByRole("alert");
    expect(strip.classList.contains("placed")).toBe(true);
    const button = screen.getByRole("button", { name: "Try now" }) as HTMLButtonElement;
    fireEvent.click(button);
    expect(button.disabled).toBe(true);
    fail(new Error("probe failed"));
    await vi.waitFor(() => expect(button.disabled).toBe(false));
    expect(run).toHaveBeenCalledTimes(1);
    expect(reported.map((e) => e.message)).toEqual(["probe failed"]);
    restore();
  });

  it("the reading note is one line of text", () => {
    render(<ReadingNote text="Reading messages…" />);
    expect(screen.getByText("Reading messages…").tagName).toBe("P");
  });
});
