import type { MouseEvent } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

import { cn } from "../lib/cn";
import { openLink } from "../lib/links";

export const releaseNotesTexts = { none: "This release does not include release notes." };

// A link in the notes opens by the link rule instead of navigating the
// window; a middle click too.
function follow(href: string | undefined) {
  return (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    if (href) void openLink(href);
  };
}

const components: Components = {
  a: ({ href, children }) => (
    <a href={href} onClick={follow(href)} onAuxClick={follow(href)}>
      {children}
    </a>
  ),
  // The page loads no outside images; an image becomes a link to it.
  img: ({ src, alt }) => {
    const href = typeof src === "string" ? src : undefined;
    return (
      <a href={href} onClick={follow(href)} onAuxClick={follow(href)}>
        {alt || href}
      </a>
    );
  },
};

// Release notes as Markdown with the GitHub-flavoured extensions; raw HTML is
// shown as text, never rendered.
export function ReleaseNotes({ markdown, className }: { markdown: string; className?: string }) {
  if (markdown.trim() === "") return <p className={cn("text-sm text-muted-foreground", className)}>{releaseNotesTexts.none}</p>;
  return (
    <div className={cn("changelog text-sm", className)}>
      <Markdown remarkPlugins={[remarkGfm]} components={components}>
        {markdown}
      </Markdown>
    </div>
  );
}
