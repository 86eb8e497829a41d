import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";

// mount renders the page into the document's root element and answers the
// React root. A document without one is a broken build, not something to
// paper over, so it throws.
export function mount(doc: Document): Root {
  const element = doc.getElementById("root");
  if (element === null) {
    throw new Error("index.html has no #root element");
  }
  const root = createRoot(element);
  root.render(<StrictMode>{null}</StrictMode>);
  return root;
}
