import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { TextField, WrappingField } from "./text-field";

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

describe("WrappingField", () => {
  // Groups of four, spaced, as a pairing code field shows them.
  const groups = (typed: string) => (typed.replace(/[^A-Za-z0-9]/g, "").match(/.{1,4}/g) ?? []).join(" ");
  const code = "2tnn53kk" + "abcd".repeat(9) + "tdk78h3z";

  function Form({ onSubmit }: { onSubmit: () => void }) {
    const [value, setValue] = useState("");
    return (
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
      >
        <WrappingField label="Pairing code" mono format={groups} error="Check it" value={value} onChange={(e) => setValue(e.target.value)} />
      </form>
    );
  }
  const field = () => screen.getByRole("textbox", { name: "Pairing code" }) as HTMLTextAreaElement;

  it("holds a whole 52-character code on more than one line, in groups, and marks an error like a text field", async () => {
    render(<Form onSubmit={() => {}} />);
    await userEvent.setup().type(field(), code);
    expect(code).toHaveLength(52);
    expect(field().tagName).toBe("TEXTAREA");
    expect(field().rows).toBeGreaterThan(1);
    expect(field().value).toBe(groups(code));
    expect(field().value.replace(/ /g, "")).toBe(code);
    expect(field().getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field().getAttribute("aria-describedby")!)?.textContent).toBe("Check it");
  });

  const edits = [
    { why: "typing on past a group starts the next", start: "abcd", caret: 4, typed: "e", want: "abcd e", caretAfter: 6 },
    { why: "a letter typed inside a group moves the rest along", start: "abcd efgh", caret: 2, typed: "x", want: "abxc defg h", caretAfter: 3 },
    { why: "a typed separator is dropped where the groups put their own", start: "abcd", caret: 4, typed: "-", want: "abcd", caretAfter: 4 },
    { why: "pasted dashes and spaces become the same groups", start: "", caret: 0, typed: "AB12-cd34 ef", want: "AB12 cd34 ef", caretAfter: 12 },
  ];
  it.each(edits)("$why", async ({ start, caret, typed, want, caretAfter }) => {
    render(<Form onSubmit={() => {}} />);
    const user = userEvent.setup();
    if (start !== "") {
      await user.type(field(), start);
    }
    field().setSelectionRange(caret, caret);
    await user.type(field(), typed, { initialSelectionStart: caret, initialSelectionEnd: caret });
    expect({ value: field().value, caret: field().selectionStart }).toEqual({ value: want, caret: caretAfter });
  });

  it("submits its form on Enter instead of starting a line", async () => {
    let submitted = 0;
    render(<Form onSubmit={() => (submitted += 1)} />);
    await userEvent.setup().type(field(), "abcd{Enter}");
    expect({ submitted, value: field().value }).toEqual({ submitted: 1, value: "abcd" });
  });
});
