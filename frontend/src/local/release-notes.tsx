import type { MouseEvent } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

import { openLink } from "../lib/links";

// Links leave through the launcher's opener (web addresses only); a click of
// any button never navigates the window.
function follow(event: MouseEvent<HTMLAnchorElement>, href: string | undefined) {
  event.preventDefault();
  if (href) void openLink(href);
}

const components: Components = {
  a: ({ href, children }) => (
    <a href={href} onClick={(e) => follow(e, href)} onAuxClick={(e) => follow(e, href)} className="text-primary underline">
      {children}
    </a>
  ),
  table: ({ children }) => (
    <div className="overflow-x-auto">
      <table>{children}</table>
    </div>
  ),
  pre: ({ children }) => <pre className="overflow-x-auto">{children}</pre>,
};

// Release notes as Markdown with GitHub's tables and lists; raw HTML shows as
// text.
export function ReleaseNotes({ markdown }: { markdown: string }) {
  return (
    <div
      className={
        "flex flex-col gap-2 text-sm [&_code]:font-mono [&_code]:text-xs [&_h1]:text-base [&_h1]:font-semibold " +
        "[&_h2]:font-semibold [&_h3]:font-medium [&_ol]:list-decimal [&_ol]:pl-5 [&_pre]:rounded-md [&_pre]:bg-muted " +
        "[&_pre]:p-2 [&_td]:border [&_td]:px-2 [&_th]:border [&_th]:px-2 [&_ul]:list-disc [&_ul]:pl-5"
      }
    >
      <Markdown remarkPlugins={[remarkGfm]} components={components}>
        {markdown}
      </Markdown>
    </div>
  );
}
