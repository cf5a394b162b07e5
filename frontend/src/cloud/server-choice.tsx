import { useCallback, useEffect, useRef, useState } from "react";

import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";
import { cn } from "../lib/cn";
import { FailureAlert } from "../server/inputs";
import { Button } from "../ui/button";
import { Field } from "../ui/field";
import { Select } from "../ui/select";
import { Spinner } from "../ui/spinner";
import {
  categoriesHere,
  choiceTexts,
  cityOf,
  cpuOptions,
  creatable,
  createLabel,
  findLocation,
  locationNote,
  locationsOf,
  memoryText,
  money,
  noSelection,
  noteText,
  preferredSize,
  preselect,
  priceNote,
  regionsOf,
  sizeMemory,
  sizeOfValue,
  sizeValue,
  sizesOf,
  soldOutPrefix,
  trafficText,
  typeNamed,
  typesOf,
  defaultLocation,
  type Selection,
} from "./catalog";
import type { Provider } from "./providers";
import type { Catalog, CloudCalls, Location, ServerType } from "./service";
import { tokenRefusal } from "./token-form";

export interface ServerChoiceProps {
  provider: Provider;
  service: Pick<CloudCalls, "Catalog" | "Choice" | "Choose" | "CreateServer">;
  // The token was refused: back to the token step with the refusal.
  onTokenRefused: (message: string) => void;
  // The server was created and handed to remote deployment under this id.
  onCreated: (id: string) => void;
  onBack: () => void;
  // A creation runs: the wizard's steps are locked.
  onCreating?: (creating: boolean) => void;
}

function sizeName(catalog: Catalog | null, selection: Selection): string | undefined {
  return sizeOfValue(findLocation(catalog, selection.location)?.location, selection.serverType)?.size;
}

// The wizard's server step of a cloud provider.
export function ServerChoice({ provider, service, onTokenRefused, onCreated, onBack, onCreating }: ServerChoiceProps) {
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [sel, setSel] = useState<Selection>(noSelection);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [creating, setCreating] = useState(false);
  const [loadFailure, setLoadFailure] = useState<FailureMessage | null>(null);
  const [createFailure, setCreateFailure] = useState<FailureMessage | null>(null);
  const [kind, setKind] = useState("");
  const [cpu, setCpu] = useState("");
  const live = useRef(true);
  const latest = useRef({ catalog, sel });
  latest.current = { catalog, sel };
  const saved = useRef<{ location: string; serverType: string } | null>(null);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // A failure that refuses the token leads back to the token step.
  const refusedToken = (err: unknown): boolean => {
    const refused = tokenRefusal(err);
    if (refused === undefined) return false;
    onTokenRefused(refused);
    return true;
  };

  // Loads the catalog; resolves to the new selection, or null on failure.
  const load = useCallback(
    async (refresh: boolean, first: boolean): Promise<{ catalog: Catalog; sel: Selection } | null> => {
      const before = latest.current;
      setLoadFailure(null);
      try {
        const [next, choice] = await Promise.all([
          service.Catalog(provider.key, refresh),
          first ? service.Choice(provider.key) : Promise.resolve(null),
        ]);
        if (!live.current) return null;
        const nextSel = choice
          ? preselect(next, { location: choice.location, serverType: choice.serverType, showAll: false }, true)
          : preselect(next, { ...before.sel, size: sizeName(before.catalog, before.sel) }, false);
        if (choice) saved.current = { location: choice.location, serverType: choice.serverType };
        setCatalog(next);
        setSel(nextSel);
        return { catalog: next, sel: nextSel };
      } catch (err) {
        if (!live.current || refusedToken(err)) return null;
        const shown = before.catalog !== null;
        setLoadFailure(failureMessage(err, shown ? choiceTexts.refreshFailed(provider.name) : choiceTexts.loadFailed(provider.name)));
        return null;
      }
    },
    // The provider and the service stay for the life of the step.
    [provider.key],
  );

  useEffect(() => {
    void load(false, true).finally(() => live.current && setLoading(false));
  }, [load]);

  // Every real change of location or server type is saved.
  useEffect(() => {
    if (!catalog || !sel.location || !sel.serverType || sel.serverType.startsWith(soldOutPrefix)) return;
    const last = saved.current;
    if (last && last.location === sel.location && last.serverType === sel.serverType) return;
    saved.current = { location: sel.location, serverType: sel.serverType };
    service.Choose(provider.key, { location: sel.location, serverType: sel.serverType }).catch(() => undefined);
  }, [catalog, sel.location, sel.serverType]);

  const refresh = () => {
    if (refreshing || creating) return;
    setRefreshing(true);
    void load(true, false).finally(() => live.current && setRefreshing(false));
  };

  const create = () => {
    const location = findLocation(catalog, sel.location)?.location;
    if (creating || !catalog || !creatable(location, sel.serverType)) return;
    setCreating(true);
    onCreating?.(true);
    setCreateFailure(null);
    service.CreateServer(provider.key, sel.location, sel.serverType).then(
      (id) => {
        if (!live.current) return;
        setCreating(false);
        onCreating?.(false);
        onCreated(id);
      },
      async (err: unknown) => {
        if (!live.current) return;
        setCreating(false);
        onCreating?.(false);
        if (refusedToken(err)) return;
        const refusedType = fieldErrors(err).filter((e) => e.field === "serverType");
        if (refusedType.length === 0) {
          setCreateFailure(failureMessage(err, choiceTexts.createFailed));
          return;
        }
        const message = refusedType.map((e) => e.message).join(" ");
        setRefreshing(true);
        const after = await load(true, false);
        if (!live.current) return;
        setRefreshing(false);
        const where = after ? findLocation(after.catalog, after.sel.location)?.location : undefined;
        const size = after && !after.sel.showAll ? sizeOfValue(where, after.sel.serverType) : undefined;
        const picked = size ? creatable(where, after?.sel.serverType ?? "") : undefined;
        setCreateFailure({
          message: `${message} ${picked && size ? choiceTexts.picked(picked.label, memoryText(sizeMemory(where, size))) : choiceTexts.chooseAnother}`,
        });
      },
    );
  };

  const region = regionsOf(catalog).find((r) => r.name === sel.region);
  const location = locationsOf(region).find((l) => l.name === sel.location);
  const busy = creating;

  const chooseLocation = (next: Location | undefined, regionName = sel.region) => {
    const size = preferredSize(next);
    setSel({ ...sel, region: regionName, location: next?.name ?? "", serverType: size ? sizeValue(size) : "" });
  };
  const chooseType = (value: string) => setSel({ ...sel, serverType: value });

  let body;
  if (loading) {
    body = (
      <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Spinner />
        {choiceTexts.loading(provider.name)}
      </p>
    );
  } else if (!catalog) {
    body = (
      <div className="flex flex-col gap-2">
        <FailureAlert failure={loadFailure} />
        <div>
          <Button variant="secondary" onClick={() => void load(false, true)}>
            {choiceTexts.tryAgain}
          </Button>
        </div>
      </div>
    );
  } else {
    const note = locationNote(catalog, sel);
    const locations = locationsOf(region);
    body = (
      <div className="flex flex-col gap-4">
        <Field label={choiceTexts.region}>
          {(control) => (
            <Select
              control={control}
              value={sel.region}
              disabled={busy}
              options={regionsOf(catalog).map((r) => ({ value: r.name, label: r.name }))}
              onChange={(name) => {
                const r = regionsOf(catalog).find((x) => x.name === name);
                chooseLocation(defaultLocation(r), name);
              }}
            />
          )}
        </Field>
        {locations.length > 1 ? (
          locations.length > 4 ? (
            <Field label={choiceTexts.location}>
              {(control) => (
                <Select
                  control={control}
                  value={sel.location}
                  disabled={busy}
                  options={locations.map((l) => ({ value: l.name, label: cityOf(l) }))}
                  onChange={(name) => chooseLocation(locations.find((l) => l.name === name))}
                />
              )}
            </Field>
          ) : (
            <ChoiceRow
              label={choiceTexts.location}
              name="cloud-location"
              value={sel.location}
              disabled={busy}
              options={locations.map((l) => ({ value: l.name, label: cityOf(l) }))}
              onChange={(name) => chooseLocation(locations.find((l) => l.name === name))}
            />
          )
        ) : null}
        {sel.showAll ? (
          <AllServers
            catalog={catalog}
            location={location}
            value={sel.serverType}
            kind={kind}
            cpu={cpu}
            disabled={busy}
            onKind={setKind}
            onCpu={setCpu}
            onChoose={chooseType}
          />
        ) : (
          <SuggestedSizes catalog={catalog} location={location} value={sel.serverType} disabled={busy} onChoose={chooseType} />
        )}
        {note ? (
          <p className="text-sm">
            <span>{noteText(note)}</span>{" "}
            {note.kind !== "soldOutAcross" ? (
              <Button
                variant="link"
                disabled={busy}
                onClick={() => setSel({ ...sel, location: note.location, serverType: note.serverType })}
              >
                {choiceTexts.switchTo(note.city)}
              </Button>
            ) : null}
          </p>
        ) : null}
        <div>
          <Button
            variant="link"
            disabled={busy}
            onClick={() => {
              if (sel.showAll) {
                const isSize = sizesOf(location).some((s) => sizeValue(s) === sel.serverType);
                const size = preferredSize(location);
                setSel({ ...sel, showAll: false, serverType: isSize || !size ? sel.serverType : sizeValue(size) });
              } else {
                const t = typeNamed(location, sel.serverType);
                setKind(t?.category ?? "");
                setCpu(t?.cpuOption ?? "");
                setSel({ ...sel, showAll: true });
              }
            }}
          >
            {sel.showAll ? choiceTexts.showSuggested : choiceTexts.showAll}
          </Button>
        </div>
        {location ? (
          <p className="text-xs text-muted-foreground">
            {priceNote(provider.name, catalog, location)}{" "}
            <Button variant="link" className="text-xs" disabled={refreshing} onClick={refresh}>
              {refreshing ? choiceTexts.refreshing : choiceTexts.refresh}
            </Button>
          </p>
        ) : null}
        <FailureAlert failure={loadFailure} />
      </div>
    );
  }

  const chosenLocation = findLocation(catalog, sel.location)?.location;
  return (
    <section className="flex flex-col gap-4">
      <h1 className="text-xl font-semibold">{choiceTexts.title}</h1>
      <p className="text-sm text-muted-foreground">{choiceTexts.text(provider.account)}</p>
      {body}
      <FailureAlert failure={createFailure} />
      <div className="flex gap-2">
        <Button variant="secondary" disabled={creating} onClick={onBack}>
          {choiceTexts.back}
        </Button>
        {catalog ? (
          <Button disabled={creating || !creatable(chosenLocation, sel.serverType)} onClick={create}>
            {creating ? choiceTexts.creating : createLabel(catalog, chosenLocation, sel.serverType)}
          </Button>
        ) : null}
      </div>
    </section>
  );
}

function ChoiceRow({
  label,
  name,
  value,
  options,
  disabled,
  onChange,
}: {
  label: string;
  name: string;
  value: string;
  options: { value: string; label: string }[];
  disabled: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <fieldset className="flex flex-col gap-1.5">
      <legend className="text-sm font-medium">{label}</legend>
      <div role="radiogroup" aria-label={label} className="flex flex-wrap gap-2">
        {options.map((o) => (
          <label key={o.value} className={cn("flex items-center gap-2 rounded-md border px-3 py-1.5 text-sm", value === o.value && "border-primary")}>
            <input type="radio" name={name} checked={value === o.value} disabled={disabled} onChange={() => onChange(o.value)} />
            {o.label}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

function ChoiceCard({
  group,
  value,
  chosen,
  disabled,
  title,
  tag,
  lines,
  onChoose,
}: {
  group: string;
  value: string;
  chosen: boolean;
  disabled: boolean;
  title: string;
  tag?: string;
  lines: string[];
  onChoose: (value: string) => void;
}) {
  return (
    <label className={cn("flex gap-3 rounded-lg border p-3", chosen && "border-primary", disabled && "opacity-60")}>
      <input type="radio" name={group} checked={chosen} disabled={disabled} onChange={() => onChoose(value)} />
      <span className="flex flex-col">
        <span className="flex items-center gap-2 font-medium">
          {title}
          {tag ? <span className="rounded bg-muted px-1.5 text-xs font-normal">{tag}</span> : null}
        </span>
        {lines.map((l) => (
          <span key={l} className="text-sm text-muted-foreground">
            {l}
          </span>
        ))}
      </span>
    </label>
  );
}

function cpuText(t: ServerType): string {
  return choiceTexts.vcpu(t.cores, t.dedicated);
}

function SuggestedSizes({
  catalog,
  location,
  value,
  disabled,
  onChoose,
}: {
  catalog: Catalog;
  location: Location | undefined;
  value: string;
  disabled: boolean;
  onChoose: (value: string) => void;
}) {
  const sizes = sizesOf(location);
  if (sizes.length === 0) return <p className="text-sm">{choiceTexts.nothingInStock}</p>;
  return (
    <div role="radiogroup" aria-label={choiceTexts.size} className="flex flex-col gap-2">
      <span className="text-sm font-medium">{choiceTexts.size}</span>
      {sizes.map((s) => {
        const t = typeNamed(location, s.serverType);
        const v = sizeValue(s);
        const lines = [
          t ? choiceTexts.sizeLine(t.label, cpuText(t), t.diskGB, money(t.monthlyCents, catalog.currency)) : choiceTexts.soldOutIn(location ? cityOf(location) : ""),
        ];
        const extra = choiceTexts.sizeNotes[s.size];
        if (extra) lines.push(extra);
        return (
          <ChoiceCard
            key={s.size}
            group="cloud-size"
            value={v}
            chosen={value === v}
            disabled={disabled}
            title={choiceTexts.gb(memoryText(t?.memoryGB ?? s.memoryGB))}
            tag={s.size === "recommended" ? choiceTexts.recommended : undefined}
            lines={lines}
            onChoose={onChoose}
          />
        );
      })}
    </div>
  );
}

function AllServers({
  catalog,
  location,
  value,
  kind,
  cpu,
  disabled,
  onKind,
  onCpu,
  onChoose,
}: {
  catalog: Catalog;
  location: Location | undefined;
  value: string;
  kind: string;
  cpu: string;
  disabled: boolean;
  onKind: (kind: string) => void;
  onCpu: (cpu: string) => void;
  onChoose: (value: string) => void;
}) {
  const categories = categoriesHere(catalog, location);
  const category = categories.find((c) => c.name === kind) ?? categories[0];
  const options = category ? cpuOptions(location, category.name) : [];
  const option = options.includes(cpu) ? cpu : (options[0] ?? "");
  const types = typesOf(location).filter((t) => t.category === category?.name && (options.length === 0 || t.cpuOption === option));
  return (
    <div className="flex flex-col gap-3">
      <span className="text-sm font-medium">{choiceTexts.server}</span>
      <Field label={choiceTexts.kind}>
        {(control) => (
          <Select
            control={control}
            value={category?.name ?? ""}
            disabled={disabled}
            options={categories.map((c) => ({ value: c.name, label: c.note ? `${c.title} · ${c.note}` : c.title }))}
            onChange={onKind}
          />
        )}
      </Field>
      {options.length > 1 ? (
        <ChoiceRow label={choiceTexts.cpu} name="cloud-cpu" value={option} disabled={disabled} options={options.map((o) => ({ value: o, label: o }))} onChange={onCpu} />
      ) : null}
      <div role="radiogroup" aria-label={choiceTexts.server} className="flex flex-col gap-2">
        {types.map((t) => {
          const memory = memoryText(t.memoryGB);
          return (
            <ChoiceCard
              key={t.name}
              group="cloud-type"
              value={t.name}
              chosen={value === t.name}
              disabled={disabled || !t.available || t.tooSmall}
              title={options.length === 0 ? choiceTexts.labelledGB(t.label, memory) : choiceTexts.gb(memory)}
              tag={t.tooSmall ? choiceTexts.tooSmall : !t.available ? choiceTexts.soldOut : undefined}
              lines={[choiceTexts.typeLine(cpuText(t), t.diskGB, trafficText(t.trafficBytes), money(t.monthlyCents, catalog.currency))]}
              onChoose={onChoose}
            />
          );
        })}
      </div>
    </div>
  );
}
