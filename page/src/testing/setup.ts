// Set up before every file of the page's tests (vite.config.ts).
//
// A test leaves the document as it found it: a file that draws with React
// Testing Library's `render` calls its cleanup in an afterEach, and whatever
// a test put into the document itself it takes out again in its own
// afterEach. This file's afterEach runs after those (vitest runs "after"
// hooks in the reverse of the order they were added, and a setup file adds
// its own first) and fails the test that left anything behind, naming it,
// then empties the document so that the next test is not judged by it. It
// does not call that cleanup itself: the files that draw nothing would load
// React's renderer only for it.
//
// Each file gets a fresh document already (the config's comment says how);
// this keeps it true from one test to the next inside a file, and keeps a
// run that puts several files in one context (a single worker) from seeing
// one file's leftovers in another.
import { afterEach, beforeEach } from "vitest";

// The head may carry what importing a module put there (a style sheet the
// tests read); only what a test adds is taken back.
let headBefore: ReadonlySet<Node> = new Set();

beforeEach(() => {
  headBefore = new Set(document.head.childNodes);
});

const MAX_SHOWN = 200;

function shown(node: Node): string {
  const text = node instanceof Element ? node.outerHTML : `${node.nodeName} ${JSON.stringify(node.textContent)}`;
  return text.length > MAX_SHOWN ? `${text.slice(0, MAX_SHOWN)}…` : text;
}

afterEach(() => {
  const left: string[] = [];
  for (const node of Array.from(document.body.childNodes)) {
    left.push(`in the body: ${shown(node)}`);
    node.remove();
  }
  for (const attr of Array.from(document.body.attributes)) {
    left.push(`on the body: ${attr.name}="${attr.value}"`);
    document.body.removeAttribute(attr.name);
  }
  for (const node of Array.from(document.head.childNodes)) {
    if (!headBefore.has(node)) {
      left.push(`in the head: ${shown(node)}`);
      node.remove();
    }
  }
  if (left.length > 0) {
    throw new Error(`The test left this in the document; take out what a test puts in (and what render drew, with cleanup) in an afterEach of its file:\n  ${left.join("\n  ")}`);
  }
});
