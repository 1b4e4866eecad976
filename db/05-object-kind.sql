/*
  Installation database, script 5: object ids are shared by every kind.

  Every object view writes its SYS_OBJECTS row with UPDATE OR INSERT ...
  MATCHING (ID), and some writers (synchronization clients) choose ids
  themselves. A row keeps the owner service and the type it was created
  with, so a write through one kind's view can never turn another kind's
  object into its own: it fails instead.
*/

CREATE EXCEPTION E_SYS_OBJECT_KIND 'The object id belongs to an object of another kind';

SET TERM ^ ;

CREATE TRIGGER SYS_OBJECTS_KIND_BU FOR SYS_OBJECTS ACTIVE BEFORE UPDATE POSITION 0
AS
BEGIN
  IF (NEW.OWNER_SERVICE_ID IS DISTINCT FROM OLD.OWNER_SERVICE_ID OR
      NEW.TYPE_NAME IS DISTINCT FROM OLD.TYPE_NAME) THEN
    EXCEPTION E_SYS_OBJECT_KIND;
END^

SET TERM ; ^

COMMIT;
