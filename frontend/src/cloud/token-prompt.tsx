import { providerOf } from "./providers";
import type { CloudCalls, CloudServer } from "./service";
import { TokenForm } from "./token-form";

export const tokenPromptTexts = {
  save: "Save",
  failed: (provider: string) => `Could not save the ${provider} token. Try again.`,
};

// In the setup progress of a created server whose start needs the token
// again: the record's text and a token form. onSaved reads the record again.
export function TokenPrompt({ server, service, onSaved }: { server: CloudServer; service: Pick<CloudCalls, "SaveToken">; onSaved: () => void }) {
  const provider = providerOf(server.cloudProvider);
  if (!provider || !server.needsToken) return null;
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm">{server.needsToken}</p>
      <TokenForm provider={provider} service={service} submit={tokenPromptTexts.save} failureText={tokenPromptTexts.failed(provider.name)} onSaved={onSaved} />
    </div>
  );
}
