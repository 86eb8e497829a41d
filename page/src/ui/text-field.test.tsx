import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { TextField } from "./text-field";

afterEach(cleanup);

describe("TextField descriptions", () => {
  const cases = [
    { why: "nothing describes it", props: {}, want: null },
    { why: "only an error", props: { error: "Too short" }, want: "name-error" },
    { why: "only a hint", props: { helper: "3 to 32 letters" }, want: "name-helper" },
    { why: "the caller's own only", props: { "aria-describedby": "rules" }, want: "rules" },
    {
      why: "all three join as caller's, hint, error",
      props: { "aria-describedby": "rules", helper: "3 to 32 letters", error: "Too short" },
      want: "rules name-helper name-error",
    },
    { why: "hint and error", props: { helper: "3 to 32 letters", error: "Too short" }, want: "name-helper name-error" },
    { why: "empty texts count as absent", props: { helper: "", error: "", "aria-describedby": "" }, want: null },
  ];
  it.each(cases)("$why", ({ props, want }) => {
    render(<TextField id="name" label="Username" {...props} />);
    const input = screen.getByRole("textbox", { name: "Username" });
    expect(input.getAttribute("aria-describedby")).toBe(want);
    for (const id of (want ?? "").split(" ").filter((s) => s !== "" && s !== "rules")) {
      expect(document.getElementById(id)).not.toBeNull();
    }
  });

  it("an error marks the input invalid and shows the text with its icon", () => {
    const { rerender } = render(<TextField id="name" label="Username" />);
    const input = screen.getByRole("textbox", { name: "Username" });
    expect(input.hasAttribute("aria-invalid")).toBe(false);
    rerender(<TextField id="name" label="Username" error="That name is taken" />);
    expect(input.getAttribute("aria-invalid")).toBe("true");
    const line = document.getElementById("name-error");
    expect(line?.textContent).toBe("That name is taken");
    expect(line?.querySelector("svg.lucide-circle-exclamation-point")).not.toBeNull();
  });

  it("without an id two fields get ids of their own, and the label points at the input", async () => {
    render(
      <>
        <TextField label="Password" type="password" helper="At least 8 characters" />
        <TextField label="Repeat it" type="password" helper="The same again" />
      </>,
    );
    const first = screen.getByLabelText("Password");
    const second = screen.getByLabelText("Repeat it");
    expect(first.id).not.toBe("");
    expect(first.id).not.toBe(second.id);
    expect(first.getAttribute("aria-describedby")).toBe(`${first.id}-helper`);
    await userEvent.setup().click(screen.getByText("Repeat it"));
    expect(document.activeElement).toBe(second);
  });

  it("passes further attributes to the input and uses the mono type when asked", async () => {
    const typed: string[] = [];
    render(
      <TextField
        label="Pairing code"
        mono
        placeholder="ABCD-EFGH"
        maxLength={9}
        onChange={(e) => typed.push(e.currentTarget.value)}
      />,
    );
    const input = screen.getByRole("textbox", { name: "Pairing code" }) as HTMLInputElement;
    expect(input.placeholder).toBe("ABCD-EFGH");
    expect(input.classList.contains("text-mono-sm")).toBe(true);
    await userEvent.setup().type(input, "AB12");
    expect(typed.at(-1)).toBe("AB12");
  });
});
