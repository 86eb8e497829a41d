import { StrictMode, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

// mount renders `content` into the document's root element and answers the
// React root. A document without one is a broken build, not something to
// paper over, so it throws.
export function mount(doc: Document, content: ReactNode = null): Root {
  const element = doc.getElementById("root");
  if (element === null) {
    throw new Error("index.html has no #root element");
  }
  const root = createRoot(element);
  root.render(<StrictMode>{content}</StrictMode>);
  return root;
}
