import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { mount } from "./mount";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("mount", () => {
  it("renders an empty root", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    let root: ReturnType<typeof mount> | undefined;
    await act(async () => {
      root = mount(document);
    });
    expect(document.getElementById("root")?.innerHTML).toBe("");
    root?.unmount();
  });

  it("refuses a document without a root element", () => {
    document.body.innerHTML = '<div id="app"></div>';
    expect(() => mount(document)).toThrow("index.html has no #root element");
  });
});
